# Checks of what installation puts on a system; included from tests/CMakeLists.txt.
set(_app ${PROJECT_SOURCE_DIR}/packaging/app)
add_test(NAME packaging_desktop_entry COMMAND desktop-file-validate ${_app}/${ROVUDER_DESKTOP_ID}.desktop)
# desktop-file-validate passes hints and warnings with status 0; only errors fail.
set_tests_properties(packaging_desktop_entry PROPERTIES FAIL_REGULAR_EXPRESSION "error:")
add_test(NAME packaging_metainfo COMMAND appstreamcli validate --no-net ${_app}/${ROVUDER_DESKTOP_ID}.metainfo.xml)
add_test(NAME packaging_window_class COMMAND ${PROJECT_SOURCE_DIR}/packaging/tests/window-class
  $<TARGET_FILE:rovuder> ${_app}/${ROVUDER_DESKTOP_ID}.desktop)
set_tests_properties(packaging_window_class PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
if(TARGET rovuder-service)
  add_test(NAME packaging_service_unit COMMAND ${PROJECT_SOURCE_DIR}/packaging/tests/unit-check ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging_service_unit PROPERTIES TIMEOUT 120)
  # The maintainer scripts in throw-away roots (a chroot in a private mount namespace): needs
  # root, and is skipped without it.
  add_test(NAME packaging_service_maintainer_scripts
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/tests/maintainer-scripts ${PROJECT_SOURCE_DIR}/packaging/service)
  set_tests_properties(packaging_service_maintainer_scripts PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
