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

# Runs a test program (target) against the private PostgreSQL server that the postgresql_start and
# postgresql_stop tests start and stop (tests/service), with ROVUDER_TEST_POSTGRESQL naming it.
# ARGS: the program's arguments; the rest as for rovuder_test_properties.
set(ROVUDER_TEST_POSTGRESQL_STATE ${CMAKE_BINARY_DIR}/postgresql)
function(rovuder_postgresql_test name target)
  cmake_parse_arguments(arg "" "" "ARGS" ${ARGN})
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-postgresql run ${ROVUDER_TEST_POSTGRESQL_STATE}
    $<TARGET_FILE:${target}> ${arg_ARGS})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED postgresql LABELS postgresql)
  rovuder_test_properties(${name} ${arg_UNPARSED_ARGUMENTS})
endfunction()
