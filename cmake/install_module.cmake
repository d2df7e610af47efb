# The install of what a firmware ships: libs2s.so, wgctl_api.h and wgctl.pc.
#
# The library keeps the unversioned SONAME libs2s.so: the remote-call daemon
# opens it by that name, and a program linked with -ls2s records the same
# name, so the one file a firmware package ships serves both.
#
# The .pc file is written when it is installed, with the prefix of that
# install (cmake --install build --prefix DIR gives prefix=DIR), so it never
# points at the prefix the build was configured with.  Installed with
# DESTDIR, it keeps the prefix the router will use, which a cross build's
# pkg-config maps into its sysroot.
install(TARGETS s2s LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module)
install(FILES ${CMAKE_SOURCE_DIR}/include/wgctl_api.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT module)

# Directories relative to the prefix stay relative in the .pc file.
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(S2S_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(S2S_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(S2S_PC_PREFIX "@S2S_PC_PREFIX@") # filled in at install time
configure_file(${CMAKE_SOURCE_DIR}/cmake/wgctl.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/wgctl.pc.in @ONLY)

install(CODE "
  set(S2S_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc_dir \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  if(NOT IS_ABSOLUTE \"\${pc_dir}\")
    set(pc_dir \"\${CMAKE_INSTALL_PREFIX}/\${pc_dir}\")
  endif()
  configure_file(\"${CMAKE_BINARY_DIR}/pkgconfig/wgctl.pc.in\"
    \"${CMAKE_BINARY_DIR}/pkgconfig/wgctl.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${pc_dir}\" TYPE FILE
    FILES \"${CMAKE_BINARY_DIR}/pkgconfig/wgctl.pc\")
" COMPONENT module)
