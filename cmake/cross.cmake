# Shared by the router CPUs' toolchain files, which set S2S_CROSS_ARCH (the
# Debian architecture), S2S_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR first.
#
# The compiler is Debian's cross compiler with its own C library; jansson and
# libmnl for the target come unpacked from that architecture's Debian
# packages into a sysroot under the build directory (cmake/sysroot), made on
# the first configure.  A build with tests adds GoogleTest, libsodium and
# OpenSSL to it (s2s_sysroot_add, called by the top-level CMakeLists.txt);
# the module alone needs none of them.
#
# A firmware's staging directory named by CMAKE_PREFIX_PATH or
# CMAKE_FIND_ROOT_PATH is searched beside the sysroot: the router's own
# libraries are found there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${S2S_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${S2S_CROSS_TRIPLET}-g++)

set(s2s_module_packages libjansson-dev libjansson4 libmnl-dev libmnl0)
set(S2S_SYSROOT_TEST_PACKAGES libgtest-dev libgmock-dev libsodium-dev libsodium23 libssl-dev libssl3)

# Unpacks the named packages of the target into the sysroot (quick for those
# already there).
function(s2s_sysroot_add)
  execute_process(COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sysroot ${S2S_CROSS_ARCH} ${S2S_SYSROOT}
                  ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${ARGN} for ${S2S_CROSS_ARCH} into ${S2S_SYSROOT}")
  endif()
endfunction()

# try_compile projects (check_ipo_supported's among them) read this file
# again, in this process but inside their own build trees: they take the
# sysroot the top-level configure made.
if(CMAKE_BINARY_DIR MATCHES "/CMakeFiles/CMakeScratch/|/CMakeFiles/CMakeTmp|/CMakeFiles/_CMakeLTOTest-")
  set(S2S_SYSROOT $ENV{S2S_SYSROOT})
else()
  set(S2S_SYSROOT ${CMAKE_BINARY_DIR}/sysroot CACHE PATH "Unpacked Debian packages of the target")
  s2s_sysroot_add(${s2s_module_packages})
  set(ENV{S2S_SYSROOT} ${S2S_SYSROOT})
endif()

# The packages' files and the staging directories only, searched beside the
# compiler's own; programs (valgrind, sh) are the host's.  A staging
# directory in CMAKE_PREFIX_PATH is a root of its own, so that it is searched
# as given rather than inside the sysroot.
set(CMAKE_FIND_ROOT_PATH ${S2S_SYSROOT} ${CMAKE_FIND_ROOT_PATH} ${CMAKE_PREFIX_PATH})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${S2S_CROSS_TRIPLET})
set(s2s_libdir ${S2S_SYSROOT}/usr/lib/${S2S_CROSS_TRIPLET})
set(s2s_includes "-isystem ${S2S_SYSROOT}/usr/include/${S2S_CROSS_TRIPLET} -isystem ${S2S_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT ${s2s_includes})
set(CMAKE_CXX_FLAGS_INIT ${s2s_includes})
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${s2s_libdir} -Wl,-rpath-link,${s2s_libdir}")
endforeach()

# jansson and libmnl are the sysroot's: neither this machine's .pc files nor
# a staging directory's (whose paths are not under the sysroot) are read.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${s2s_libdir}/pkgconfig:${S2S_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${S2S_SYSROOT})
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
