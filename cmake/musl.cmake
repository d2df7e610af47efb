# x86-64 with musl, the C library of OpenWrt and of most router firmware,
# from Debian's musl packages (musl, musl-dev, musl-tools):
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl.cmake \
#         -DS2S_STANDINS=OFF -DBUILD_TESTING=OFF -DCMAKE_PREFIX_PATH=STAGING/usr
# Only the module is built this way: Debian has no libstdc++ for musl, and
# the module needs none.  C is compiled and everything is linked by
# musl-gcc, against musl's libc and start files.  C++ is compiled by g++
# with musl's headers in place of glibc's (-nostdinc, then libstdc++'s own
# headers, the compiler's and musl's, in the order include_next needs).
#
# jansson and libmnl have no musl build in Debian: their headers, and
# their shared libraries to link against by name, are laid out under
# S2S_MUSL_ROOT in the build directory with nothing of glibc beside them, as
# are the kernel's headers (musl ships none).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(S2S_MUSL_TRIPLET x86_64-linux-musl)
set(CMAKE_C_COMPILER ${S2S_MUSL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER g++)
# A C++ program cannot be linked here (no libstdc++ for musl): the
# compiler checks stop at a library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(s2s_musl_include /usr/include/${S2S_MUSL_TRIPLET})
set(s2s_host_triplet x86_64-linux-gnu)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE s2s_gxx_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -print-file-name=include OUTPUT_VARIABLE s2s_gxx_include OUTPUT_STRIP_TRAILING_WHITESPACE)

# try_compile projects read this file again inside their own build trees.
if(CMAKE_BINARY_DIR MATCHES "/CMakeFiles/CMakeScratch/|/CMakeFiles/CMakeTmp")
  set(S2S_MUSL_ROOT $ENV{S2S_MUSL_ROOT})
else()
  set(S2S_MUSL_ROOT ${CMAKE_BINARY_DIR}/musl-root CACHE PATH "jansson, libmnl and the kernel's headers for musl")
  set(ENV{S2S_MUSL_ROOT} ${S2S_MUSL_ROOT})
  set(inc ${S2S_MUSL_ROOT}/usr/include)
  set(lib ${S2S_MUSL_ROOT}/usr/lib)
  file(MAKE_DIRECTORY ${inc} ${lib}/pkgconfig)
  foreach(link IN ITEMS linux asm-generic jansson.h jansson_config.h libmnl)
    file(CREATE_LINK /usr/include/${link} ${inc}/${link} SYMBOLIC)
  endforeach()
  file(CREATE_LINK /usr/include/${s2s_host_triplet}/asm ${inc}/asm SYMBOLIC)
  # name, library to link with -l, its file here
  foreach(pc IN ITEMS "jansson;jansson;libjansson.so.4" "libmnl;mnl;libmnl.so.0")
    list(GET pc 0 name)
    list(GET pc 1 flag)
    list(GET pc 2 file)
    file(CREATE_LINK /usr/lib/${s2s_host_triplet}/${file} ${lib}/lib${flag}.so SYMBOLIC)
    file(WRITE ${lib}/pkgconfig/${name}.pc
      "Name: ${name}\nDescription: ${name}, for the musl build\nVersion: 0\n"
      "Cflags: -I${inc}\nLibs: -L${lib} -l${flag}\n")
  endforeach()
endif()

set(s2s_cxx_includes
  -nostdinc
  -isystem /usr/include/c++/${s2s_gxx_version}
  -isystem /usr/include/${s2s_host_triplet}/c++/${s2s_gxx_version}
  -isystem /usr/include/c++/${s2s_gxx_version}/backward
  -isystem ${s2s_gxx_include}
  -isystem ${s2s_musl_include}
  -isystem ${S2S_MUSL_ROOT}/usr/include
  -include ${CMAKE_CURRENT_LIST_DIR}/musl_cxx.h)
list(JOIN s2s_cxx_includes " " s2s_cxx_includes)
set(CMAKE_CXX_FLAGS_INIT "${s2s_cxx_includes}")
set(CMAKE_C_FLAGS_INIT "-isystem ${S2S_MUSL_ROOT}/usr/include")

set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${S2S_MUSL_ROOT}/usr/lib/pkgconfig")
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
