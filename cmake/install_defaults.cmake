# The package files a firmware ships beside the module, in the component
# "defaults", installed only when asked for by name:
#
#   cmake --install build --component defaults --prefix /
#
# lands them in etc/config under the prefix (CMAKE_INSTALL_SYSCONFDIR):
# /etc/config/qn_s2s on a router's root.  The module needs the file and
# creates no package file itself.  It comes to hold the tunnel's private
# key, so it is readable by its owner only from the start.
install(FILES ${CMAKE_SOURCE_DIR}/defaults/config/qn_s2s
  DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/config
  PERMISSIONS OWNER_READ OWNER_WRITE
  COMPONENT defaults EXCLUDE_FROM_ALL)
