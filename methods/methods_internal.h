/*
 * What the methods share among themselves but do not export: the bodies of
 * the methods that other methods call, for a caller that already holds the
 * store lock, and the tests of a LAN address.
 */
#ifndef S2S_METHODS_INTERNAL_H
#define S2S_METHODS_INTERNAL_H

#include <jansson.h>

struct qn_ip_addr;

/* The bodies of start_wg and stop_wg for a caller that must know how they
 * ended: 0, or the error number they put into response. */
int switch_on_locked(json_t *response);
int switch_off_locked(json_t *response);
int set_lan_ip_locked(const char *address);

/* Whether the parsed address is one that no LAN interface can carry: the
 * unspecified address, loopback, multicast or the limited broadcast.  A
 * family other than IPv4 and IPv6 is not judged here. */
bool lan_address_unusable(const qn_ip_addr *addr);

/* Whether the parsed address would clash on the LAN with the set_config
 * request's tunnel: inside one of its interface's addresses (with their
 * prefixes) or a peer's allowed IPs, or held by an interface of this
 * router other than the LAN's (the WAN's address, the running tunnel's). */
bool lan_address_clashes(const qn_ip_addr *addr, json_t *request);

/* The set_config request's lists of prefixes: list 0 its interface's
 * addresses, then each peer's allowed IPs.  A list that is missing, or is
 * no array, is null or holds nothing to json_array_size. */
size_t prefix_list_count(json_t *request);
json_t *prefix_list(json_t *request, size_t n);

#endif
