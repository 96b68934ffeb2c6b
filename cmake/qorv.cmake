# Shared helpers for component CMakeLists.

set(QORV_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports impossible overlaps inside std::string at -O2/-O3 (a known
  # false positive of its -Wrestrict).
  # Its -Wmaybe-uninitialized misfires on std::variant moves once sanitizers
  # or optimisation reshape the code; real uses of uninitialised memory are
  # what MemorySanitizer-free builds catch with ASan/valgrind instead.
  list(APPEND QORV_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
  # Asio's coroutine frames pair their own operator new and delete, which
  # g++ 12 mistakes for a mismatch once inlined.
  list(APPEND QORV_WARNINGS -Wno-mismatched-new-delete)
endif()
if(NOT QORV_FUZZ)
  list(APPEND QORV_WARNINGS -Werror)
endif()

if(QORV_FUZZ)
  # Everything the fuzz targets link is instrumented for coverage and checked
  # by AddressSanitizer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  # Clang 16 implements what libstdc++ 12's <expected> needs but still
  # announces an older concepts level, which hides std::expected.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  # Asio looks for coroutines the way older clang offered them; clang 16 with
  # libstdc++ has the standard ones.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(qorv_fuzz_all)
endif()

if(QORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QORV_TARGET_WINDOWS)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
  add_link_options(-static)
endif()

# qorv_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
function(qorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} PUBLIC ${ARG_PUBLIC_DEPS})
endfunction()

# qorv_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [WINDOWS])
# One executable per test; CTest runs it as a whole. WINDOWS: the Windows
# cross build with tests builds it too, and CTest runs it under Wine.
function(qorv_test name)
  cmake_parse_arguments(ARG "WINDOWS" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT QORV_TESTS OR (QORV_TARGET_WINDOWS AND NOT ARG_WINDOWS))
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QORV_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Under Wine the folders are reached through its Z: drive, the host's root.
  set(drive "")
  if(QORV_TARGET_WINDOWS)
    set(drive "Z:")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QORV_BUILD_DIR=${drive}${CMAKE_BINARY_DIR};QORV_SOURCE_DIR=${drive}${CMAKE_SOURCE_DIR}")
  if(QORV_TARGET_WINDOWS)
    set_tests_properties(${name} PROPERTIES LABELS "wine;${ARG_LABELS}")
    return()
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# qorv_fuzz(NAME SOURCES ... [DEPS ...]): a libFuzzer target, built only in the
# fuzz build (clang, QORV_FUZZ=ON). CTest runs it for QORV_FUZZ_SECONDS with
# the corpus folder corpus/NAME beside the sources when there is one.
set(QORV_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under CTest")
function(qorv_fuzz name)
  if(NOT QORV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set(corpus_args)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
    set(corpus_args "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  endif()
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz-work/${name}")
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${QORV_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10
            "${CMAKE_BINARY_DIR}/fuzz-work/${name}" ${corpus_args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  add_dependencies(qorv_fuzz_all ${name})
endfunction()
