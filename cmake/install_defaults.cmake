# The default package /etc/config/qn_s2s, which the module needs and
# creates no file for.  It comes to hold the tunnel's private key, so it is
# readable by its owner only from the start (and a firmware's package lists
# it as a conffile, so that an upgrade keeps it).  It comes with the
# service's install (component "service", install_service.cmake), and alone
# in the component "defaults", installed only when asked for by name:
#
#   cmake --install build --component defaults --prefix /
#
# Both land it in ETC/config: /etc/config/qn_s2s for the prefix / or /usr,
# PREFIX/etc/config/qn_s2s for any other.
s2s_install_etc(defaults config "OWNER_READ OWNER_WRITE" ${CMAKE_SOURCE_DIR}/defaults/config/qn_s2s
  EXCLUDE_FROM_ALL)
if(S2S_SERVICE)
  s2s_install_etc(service config "OWNER_READ OWNER_WRITE" ${CMAKE_SOURCE_DIR}/defaults/config/qn_s2s)
endif()
