# s2s_cross_quick([CPUS cpu...] [TESTS test...] [NEEDS target...])
#
# What the quick cross tier (scripts/test-cross ARCH --quick) builds and
# runs, declared beside the tests themselves: in a build for one of CPUS
# (armhf, s390x, mipsel; every router CPU when none is named) the TESTS get
# the label cross_quick and the target cross_quick builds the NEEDS.  So
# `ctest -L cross_quick` in a router CPU's build lists that CPU's quick tier,
# and `cmake --build DIR --target cross_quick` builds what it runs.  A build
# for this machine has no quick cross tier: there it does nothing.
if(CMAKE_CROSSCOMPILING)
  add_custom_target(cross_quick)
endif()

function(s2s_cross_quick)
  if(NOT CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "CPUS;TESTS;NEEDS" ${ARGN})
  if(arg_CPUS AND NOT S2S_CROSS_ARCH IN_LIST arg_CPUS)
    return()
  endif()
  if(arg_TESTS)
    set_property(TEST ${arg_TESTS} APPEND PROPERTY LABELS cross_quick)
  endif()
  if(arg_NEEDS)
    add_dependencies(cross_quick ${arg_NEEDS})
  endif()
endfunction()
