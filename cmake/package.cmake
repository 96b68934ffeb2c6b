# The Debian package: `cpack -G DEB` in a build folder (a Release build for
# users). Linux only, and only where the window program is built.
#
#   /usr/bin/qorvsvpn                 launcher: runs the program through pkexec
#   /usr/bin/qorvsctl                 the headless front end
#   /usr/lib/qorvsvpn/qorvsvpn        the window program (the pages are inside it)
#   /usr/lib/qorvsvpn/qorvs-core      the lean core, found beside the program
#   /usr/share/applications/qorvsvpn.desktop, icons/hicolor/scalable/apps/qorvsvpn.svg
#   /usr/share/polkit-1/actions/net.qorv.vpn.policy   who may run it as root
#   /usr/lib/tmpfiles.d/qorvsvpn.conf                 its runtime folder /run/qorvsvpn
if(QORV_TARGET_WINDOWS OR NOT TARGET qorvsvpn)
  return()
endif()

set(QORV_PKG_LIBDIR "lib/qorvsvpn")
set(QORV_PKG_PROGRAM "/usr/${QORV_PKG_LIBDIR}/qorvsvpn")
set(qorv_pkg_src "${CMAKE_SOURCE_DIR}/packaging/linux")
set(qorv_pkg_out "${CMAKE_BINARY_DIR}/packaging")
configure_file("${qorv_pkg_src}/qorvsvpn.in" "${qorv_pkg_out}/qorvsvpn" @ONLY)
configure_file("${qorv_pkg_src}/net.qorv.vpn.policy.in" "${qorv_pkg_out}/net.qorv.vpn.policy" @ONLY)

install(TARGETS qorvsvpn qorvs-core RUNTIME DESTINATION "${QORV_PKG_LIBDIR}")
install(TARGETS qorvsctl RUNTIME DESTINATION bin)
install(PROGRAMS "${qorv_pkg_out}/qorvsvpn" DESTINATION bin)
install(FILES "${qorv_pkg_src}/qorvsvpn.desktop" DESTINATION share/applications)
install(FILES "${qorv_pkg_src}/qorvsvpn.svg" DESTINATION share/icons/hicolor/scalable/apps)
install(FILES "${qorv_pkg_out}/net.qorv.vpn.policy" DESTINATION share/polkit-1/actions)
install(FILES "${qorv_pkg_src}/tmpfiles.conf" DESTINATION lib/tmpfiles.d RENAME qorvsvpn.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorvsvpn)
set(CPACK_PACKAGE_VERSION "${QORV_VERSION}")
set(CPACK_PACKAGE_VENDOR "Qorv")
set(CPACK_PACKAGE_CONTACT "Qorv <support@qorv.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Qorv VPN desktop client")
set(CPACK_PACKAGE_DESCRIPTION "The Qorv VPN client: a window and tray to sign in, pick a location and connect; all traffic goes through the Qorv adapter into the client's own proxy core.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec asks for an administrator's confirmation; the icon theme holds the icon.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
# Packing installs what is built; it never builds (the tests pack a tree that
# is already built, beside nothing else running ninja on it).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

if(QORV_TESTS)
  # Packs this build, installs the package into an empty root folder and
  # checks its files, desktop entry, polkit action and that the installed
  # programs start.
  add_test(NAME package_deb COMMAND bash ${CMAKE_SOURCE_DIR}/src/shell/testing/with_display.sh
    python3 ${qorv_pkg_src}/package_test.py)
  set(qorv_pkg_env "QORV_BUILD_DIR=${CMAKE_BINARY_DIR};QORV_CPACK=${CMAKE_CPACK_COMMAND};ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  set_tests_properties(package_deb PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "${qorv_pkg_env}")
endif()
