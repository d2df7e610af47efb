# Where the files a router keeps under /etc are installed: ETC is /etc for
# the prefix /usr (and /), as a firmware's root has them whatever its
# programs' prefix, else PREFIX/etc.  Decided when installing, so that the
# prefix given to cmake --install counts (a trial install into a directory
# of one's own never writes the machine's /etc), and under DESTDIR as every
# other file.

# s2s_install_etc(COMPONENT DIR PERMISSIONS FILE [EXCLUDE_FROM_ALL]):
# installs FILE into DIR under ETC, with the given permissions
# (file(INSTALL)'s form).
function(s2s_install_etc component dir permissions file)
  install(CODE "
    if(\"\${CMAKE_INSTALL_PREFIX}\" MATCHES \"^/+(usr/*)?$\")
      set(s2s_etc /etc)
    else()
      set(s2s_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    file(INSTALL DESTINATION \"\${s2s_etc}/${dir}\" TYPE FILE PERMISSIONS ${permissions}
      FILES \"${file}\")
  " COMPONENT ${component} ${ARGN})
endfunction()

