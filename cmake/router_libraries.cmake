# The router's own libuci, libqnuci and libqn-utils, for a build without our
# stand-ins.  The module declares what it calls of them itself (platform/),
# so only the shared libraries are needed: they are looked for under
# CMAKE_PREFIX_PATH, or under the sysroot and CMAKE_FIND_ROOT_PATH of a cross
# build (a firmware's staging directory), unless S2S_ROUTER_LIB_uci,
# S2S_ROUTER_LIB_qnuci or S2S_ROUTER_LIB_qn_utils names the file, and given
# the names the stand-ins would have had, so the module links the same
# either way.
set(s2s_missing_router_libs)
foreach(lib IN ITEMS uci qnuci qn-utils)
  string(MAKE_C_IDENTIFIER "${lib}" var)
  find_library(S2S_ROUTER_LIB_${var} NAMES ${lib}
    DOC "The router's own lib${lib}.so, linked by the module")
  if(NOT S2S_ROUTER_LIB_${var})
    list(APPEND s2s_missing_router_libs "lib${lib}.so")
    continue()
  endif()
  add_library(${lib} SHARED IMPORTED)
  # Linked by name (-l), not by path: a library without a SONAME would
  # otherwise be recorded in the module with its staging path, which the
  # router's loader never finds.
  set_target_properties(${lib} PROPERTIES
    IMPORTED_LOCATION "${S2S_ROUTER_LIB_${var}}"
    IMPORTED_NO_SONAME TRUE)
endforeach()

if(s2s_missing_router_libs)
  list(JOIN s2s_missing_router_libs ", " missing)
  list(JOIN CMAKE_PREFIX_PATH ", " prefixes)
  message(FATAL_ERROR
    "S2S_STANDINS is OFF, so the module links the router's own libraries, "
    "but these were not found: ${missing}.  Searched CMAKE_PREFIX_PATH "
    "(${prefixes}), CMAKE_SYSROOT (${CMAKE_SYSROOT}), CMAKE_FIND_ROOT_PATH "
    "(${CMAKE_FIND_ROOT_PATH}) and the system's library directories.  Point "
    "CMAKE_PREFIX_PATH at the directory whose lib/ holds them (STAGING/usr), "
    "name the staging directory in "
    "CMAKE_FIND_ROOT_PATH, give each file in S2S_ROUTER_LIB_uci, "
    "S2S_ROUTER_LIB_qnuci and S2S_ROUTER_LIB_qn_utils, or build with "
    "-DS2S_STANDINS=ON to use the stand-ins.")
endif()
