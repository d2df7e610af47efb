/*
 * Where the methods keep what they store: each package they write, and the
 * sections and options inside it as the store's paths name them.  Callers'
 * view of the same is docs/stored-options.md.
 */
#ifndef S2S_STORE_LAYOUT_H
#define S2S_STORE_LAYOUT_H

/* The tunnel.  No method creates the package file; several require it. */
inline constexpr char tunnel_package[] = "qn_s2s";
inline constexpr char tunnel_package_file[] = "/etc/config/qn_s2s";

/* Its own side: section wg1, of type interface. */
inline constexpr char tunnel_interface[] = "qn_s2s.wg1";
inline constexpr char tunnel_interface_type[] = "interface";
inline constexpr char tunnel_private_key[] = "qn_s2s.wg1.private_key";
inline constexpr char tunnel_mtu[] = "qn_s2s.wg1.mtu";
inline constexpr char tunnel_metric[] = "qn_s2s.wg1.metric";
inline constexpr char tunnel_fwmark[] = "qn_s2s.wg1.fwmark";
inline constexpr char tunnel_listen_port[] = "qn_s2s.wg1.listen_port";
inline constexpr char tunnel_address[] = "qn_s2s.wg1.address"; /* a list */

/* Its switch: section global, of type global, option enable "1" or "0". */
inline constexpr char tunnel_switch[] = "qn_s2s.global";
inline constexpr char tunnel_switch_type[] = "global";
inline constexpr char tunnel_enable[] = "qn_s2s.global.enable";

/* The far sides: anonymous sections of type peer, counted and deleted by
 * position (the format takes the index); each option is named as the
 * request's member that gives it. */
inline constexpr char peer_type[] = "peer";
inline constexpr char peer_sections[] = "qn_s2s.@peer";
inline constexpr char peer_section_format[] = "qn_s2s.@peer[%d]";

/* The tunnel's role for the cloud-service client, on routers that have its
 * package: section s2s, of type cloud_services. */
inline constexpr char cloud_package[] = "qnconfig";
inline constexpr char cloud_package_file[] = "/etc/config/qnconfig";
inline constexpr char cloud_section[] = "qnconfig.s2s";
inline constexpr char cloud_section_type[] = "cloud_services";
inline constexpr char cloud_name[] = "qnconfig.s2s.name";
inline constexpr char cloud_role[] = "qnconfig.s2s.role"; /* "client" or "server" */

/* The echo server's port opened on the WAN side: section s2s_rule_udp, of
 * type rule. */
inline constexpr char firewall_package[] = "firewall";
inline constexpr char echo_rule[] = "firewall.s2s_rule_udp";
inline constexpr char echo_rule_type[] = "rule";
inline constexpr char echo_rule_name[] = "firewall.s2s_rule_udp.name";
inline constexpr char echo_rule_port[] = "firewall.s2s_rule_udp.dest_port";
inline constexpr char echo_rule_proto[] = "firewall.s2s_rule_udp.proto";
inline constexpr char echo_rule_src[] = "firewall.s2s_rule_udp.src";
inline constexpr char echo_rule_target[] = "firewall.s2s_rule_udp.target";

/* The LAN address, for the network and for the DHCP server. */
inline constexpr char network_package[] = "network";
inline constexpr char network_lan_address[] = "network.lan.ipaddr";
inline constexpr char dhcp_package[] = "dhcp";
inline constexpr char dhcp_lan_address[] = "dhcp.localhost.ip";

#endif
