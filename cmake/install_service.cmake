# The install of the tunnel's service, component "service", part of the
# plain install (cmake --install, ninja install) beside the module:
#
#   BINDIR/s2s-tunnel, s2s-watch, echo_server
#   BINDIR/s2s-echo-restore           0755, the echo server back with its rule
#   ETC/init.d/qn_s2s                 0755, the service script
#   ETC/hotplug.d/iface/50-qn_s2s     0755, the WAN's hotplug script
#   ETC/config/qn_s2s                 0600, the default package
#   DATADIR/s2s/rundir                0644, sourced by the two scripts
#
# ETC: see install_etc.cmake.  The router's wg is the router's own and is
# not installed here.
install(TARGETS s2s-tunnel s2s-watch echo_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT service)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/service/s2s-echo-restore DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT service)
install(FILES ${CMAKE_SOURCE_DIR}/service/rundir DESTINATION ${CMAKE_INSTALL_DATADIR}/s2s
  COMPONENT service)

set(s2s_script_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
s2s_install_etc(service init.d "${s2s_script_mode}" ${CMAKE_SOURCE_DIR}/service/init.d/qn_s2s)
s2s_install_etc(service hotplug.d/iface "${s2s_script_mode}" ${CMAKE_SOURCE_DIR}/service/hotplug.d/iface/50-qn_s2s)
