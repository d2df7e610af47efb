# s2s_discover_tests(TARGET [ALONE cases] [gtest_discover_tests options...])
#
# Every test folder adds its GoogleTest programs through this function.  On
# this machine it is gtest_discover_tests: one CTest test per test case,
# found by running the program after it is built; the ALONE cases (one
# text, full names joined by ':' as in a GoogleTest filter) are kept from
# running beside any other test (RUN_SERIAL), for cases that act on the
# whole machine rather than on a directory or namespace of their own.
# Built for a router CPU, the program cannot run here, so it becomes one
# test, run whole on the target's own kernel by scripts/test-cross; of the
# options, TEST_PREFIX, TEST_SUFFIX, WORKING_DIRECTORY, EXTRA_ARGS and
# PROPERTIES still apply.
function(s2s_discover_tests target)
  cmake_parse_arguments(alone "" "ALONE" "" ${ARGN})
  if(NOT CMAKE_CROSSCOMPILING)
    if(NOT alone_ALONE)
      gtest_discover_tests(${target} ${ARGN})
      return()
    endif()
    cmake_parse_arguments(given "" "" "PROPERTIES" ${alone_UNPARSED_ARGUMENTS})
    gtest_discover_tests(${target} ${alone_UNPARSED_ARGUMENTS} TEST_FILTER "-${alone_ALONE}")
    gtest_discover_tests(${target} ${given_UNPARSED_ARGUMENTS} TEST_FILTER "${alone_ALONE}"
      PROPERTIES ${given_PROPERTIES} RUN_SERIAL ON)
    return()
  endif()
  set(ARGN ${alone_UNPARSED_ARGUMENTS})
  cmake_parse_arguments(arg "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
    "TEST_PREFIX;TEST_SUFFIX;WORKING_DIRECTORY;DISCOVERY_TIMEOUT;DISCOVERY_MODE;TEST_LIST;XML_OUTPUT_DIR"
    "EXTRA_ARGS;PROPERTIES;TEST_FILTER" ${ARGN})
  set(name ${arg_TEST_PREFIX}${target}${arg_TEST_SUFFIX})
  if(arg_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${target} ${arg_EXTRA_ARGS} WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${target} ${arg_EXTRA_ARGS})
  endif()
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
endfunction()
