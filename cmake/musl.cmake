# The module built against musl, the C library of OpenWrt and of most
# router firmware, from Debian's musl packages:
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl.cmake \
#         -DS2S_STANDINS=OFF -DBUILD_TESTING=OFF -DCMAKE_PREFIX_PATH=STAGING/usr
# for this machine (x86-64: musl, musl-dev and musl-tools installed), or
# with -DS2S_MUSL_ARCH=mipsel for 32-bit MIPS, whose musl packages, jansson
# and libmnl are unpacked into S2S_MUSL_ROOT under the build directory
# (cmake/sysroot), as the cross builds' sysroots are.
#
# Only the module is built this way: Debian has no libstdc++ for musl, and
# the module needs none.  C is compiled and everything linked by musl-gcc
# (Debian's, or for mipsel the same wrapper made here around the cross
# compiler, with musl's specs pointed into S2S_MUSL_ROOT), against musl's
# libc and start files.  C++ is compiled by g++ with musl's headers in
# place of glibc's: -nostdinc, then libstdc++'s own headers, the
# compiler's and musl's, in the order include_next needs.  The kernel's
# headers (musl ships none) and jansson's and libmnl's come from
# S2S_MUSL_ROOT/include, with nothing of glibc beside them.  Debian has no
# musl build of jansson or libmnl: the module is linked against the glibc
# builds by name, as it would be against a firmware's own.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT S2S_MUSL_ARCH)
  set(S2S_MUSL_ARCH amd64)
endif()
set(S2S_MUSL_ARCH ${S2S_MUSL_ARCH} CACHE STRING "The CPU of the musl build: amd64 or mipsel")
if(S2S_MUSL_ARCH STREQUAL amd64)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(s2s_gnu x86_64-linux-gnu)
  set(s2s_musl x86_64-linux-musl)
  set(s2s_cross "")
elseif(S2S_MUSL_ARCH STREQUAL mipsel)
  set(CMAKE_SYSTEM_PROCESSOR mips)
  set(s2s_gnu mipsel-linux-gnu)
  set(s2s_musl mipsel-linux-musl)
  set(s2s_cross mipsel-linux-gnu-)
else()
  message(FATAL_ERROR "S2S_MUSL_ARCH is amd64 or mipsel, not ${S2S_MUSL_ARCH}")
endif()
set(CMAKE_CXX_COMPILER ${s2s_cross}g++)
# The archive tools of the compiler underneath, which CMake cannot guess
# from musl-gcc's name: without them no link-time optimisation is found
# possible, and the module would be built otherwise than a firmware builds it.
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_AR ${s2s_cross}gcc-ar)
  set(CMAKE_${lang}_COMPILER_RANLIB ${s2s_cross}gcc-ranlib)
endforeach()
# A C++ program cannot be linked here (no libstdc++ for musl): the
# compiler checks stop at a library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# try_compile projects (check_ipo_supported's among them) read this file
# again inside their own build trees.
if(CMAKE_BINARY_DIR MATCHES "/CMakeFiles/CMakeScratch/|/CMakeFiles/CMakeTmp|/CMakeFiles/_CMakeLTOTest-")
  set(S2S_MUSL_ROOT $ENV{S2S_MUSL_ROOT})
else()
  set(S2S_MUSL_ROOT ${CMAKE_BINARY_DIR}/musl-root CACHE PATH "musl, jansson, libmnl and the kernel's headers")
  set(ENV{S2S_MUSL_ROOT} ${S2S_MUSL_ROOT})
  set(root ${S2S_MUSL_ROOT})
  if(s2s_cross)
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/sysroot ${S2S_MUSL_ARCH} ${root}
                    musl musl-dev libjansson-dev libjansson4 libmnl-dev libmnl0 RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot unpack musl, jansson and libmnl for ${S2S_MUSL_ARCH} into ${root}")
    endif()
    set(musl_lib ${root}/usr/lib/${s2s_musl})
    set(headers ${root}/usr/include)
    set(kernel_headers /usr/${s2s_gnu}/include)
    set(libs ${root}/usr/lib/${s2s_gnu})
    # Debian's musl-gcc, pointed into the root; -lc is the shared libc.
    file(READ ${musl_lib}/musl-gcc.specs specs)
    string(REPLACE "/usr/include/${s2s_musl}" "${root}/usr/include/${s2s_musl}" specs "${specs}")
    string(REPLACE "/usr/lib/${s2s_musl}" "${musl_lib}" specs "${specs}")
    file(WRITE ${root}/musl-gcc.specs "${specs}")
    file(CREATE_LINK ${root}/lib/${s2s_musl}/libc.so ${musl_lib}/libc.so SYMBOLIC)
    file(WRITE ${root}/bin/${s2s_musl}-gcc
      "#!/bin/sh\nexec ${s2s_cross}gcc \"$@\" -specs ${root}/musl-gcc.specs\n")
    file(CHMOD ${root}/bin/${s2s_musl}-gcc PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(S2S_MUSL_INCLUDE ${root}/usr/include/${s2s_musl} CACHE INTERNAL "")
    set(S2S_MUSL_CC ${root}/bin/${s2s_musl}-gcc CACHE INTERNAL "")
  else()
    set(headers /usr/include)
    set(kernel_headers /usr/include)
    set(libs /usr/lib/${s2s_gnu})
    set(S2S_MUSL_INCLUDE /usr/include/${s2s_musl} CACHE INTERNAL "")
    set(S2S_MUSL_CC ${s2s_musl}-gcc CACHE INTERNAL "")
  endif()
  set(inc ${root}/include)
  file(MAKE_DIRECTORY ${inc} ${root}/lib/pkgconfig)
  foreach(link IN ITEMS linux asm-generic)
    file(CREATE_LINK ${kernel_headers}/${link} ${inc}/${link} SYMBOLIC)
  endforeach()
  if(s2s_cross)
    file(CREATE_LINK ${kernel_headers}/asm ${inc}/asm SYMBOLIC)
  else()
    file(CREATE_LINK /usr/include/${s2s_gnu}/asm ${inc}/asm SYMBOLIC)
  endif()
  foreach(link IN ITEMS jansson.h jansson_config.h libmnl)
    file(CREATE_LINK ${headers}/${link} ${inc}/${link} SYMBOLIC)
  endforeach()
  # name, library to link with -l, its file
  foreach(pc IN ITEMS "jansson;jansson;libjansson.so.4" "libmnl;mnl;libmnl.so.0")
    list(GET pc 0 name)
    list(GET pc 1 flag)
    list(GET pc 2 file)
    file(CREATE_LINK ${libs}/${file} ${root}/lib/lib${flag}.so SYMBOLIC)
    file(WRITE ${root}/lib/pkgconfig/${name}.pc
      "Name: ${name}\nDescription: ${name}, for the musl build\nVersion: 0\n"
      "Cflags: -I${inc}\nLibs: -L${root}/lib -l${flag}\n")
  endforeach()
endif()
set(CMAKE_C_COMPILER ${S2S_MUSL_CC})

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
                OUTPUT_VARIABLE gxx_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gxx_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(s2s_cross)
  set(cxx_headers /usr/${s2s_gnu}/include/c++/${gxx_version})
  set(cxx_config ${cxx_headers}/${s2s_gnu})
else()
  set(cxx_headers /usr/include/c++/${gxx_version})
  set(cxx_config /usr/include/${s2s_gnu}/c++/${gxx_version})
endif()
set(cxx_includes -nostdinc -isystem ${cxx_headers} -isystem ${cxx_config} -isystem ${cxx_headers}/backward
    -isystem ${gxx_include} -isystem ${S2S_MUSL_INCLUDE} -isystem ${S2S_MUSL_ROOT}/include
    -include ${CMAKE_CURRENT_LIST_DIR}/musl_cxx.h)
list(JOIN cxx_includes " " cxx_includes)
set(CMAKE_CXX_FLAGS_INIT "${cxx_includes}")
set(CMAKE_C_FLAGS_INIT "-isystem ${S2S_MUSL_ROOT}/include")

set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${S2S_MUSL_ROOT}/lib/pkgconfig")
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
