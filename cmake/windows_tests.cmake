# Test suites of the Windows cross build, run under Wine.
#
# GoogleTest is built from Debian's googletest sources with the cross
# compiler (the host's libgtest cannot link into a Windows program).
set(QORV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows test build")
if(NOT EXISTS "${QORV_GOOGLETEST_SOURCE}/googletest/CMakeLists.txt")
  message(FATAL_ERROR "Windows tests need GoogleTest's sources in ${QORV_GOOGLETEST_SOURCE} (package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${QORV_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest 1.12 names its targets GTest::gtest and GTest::gtest_main itself.

# CTest starts each test program through this runner: Wine with a prefix of
# the build's own, so a run never touches the user's Wine setup.
find_program(QORV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT QORV_WINE)
  message(WARNING "Wine not found: the Windows tests are built but CTest cannot run them")
  set(QORV_WINE wine64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run;${QORV_WINE}")
enable_testing()
