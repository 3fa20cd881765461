# A test's time limit (TIMEOUT, 300 s) and environment: the shared one (the sanitizers' options),
# then the test's own variables (ENV), which win over it. QPA names the platform plugin (xcb);
# NONE sets neither it nor the style, for tests without a window.
function(rovuder_test_properties name)
  cmake_parse_arguments(arg "" "TIMEOUT;QPA" "ENV" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(NOT arg_QPA)
    set(arg_QPA xcb)
  endif()
  set(env ${ROVUDER_TEST_ENV})
  if(NOT arg_QPA STREQUAL "NONE")
    list(PREPEND env "QT_QPA_PLATFORM=${arg_QPA}")
    list(APPEND env "QT_QUICK_CONTROLS_STYLE=Material")
  endif()
  list(APPEND env ${arg_ENV})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "${env}")
endfunction()
