/* The module's remote-call methods, as the daemon and the methods themselves
 * call them.  Each returns 0; failures show only in the response. */
#ifndef S2S_METHODS_H
#define S2S_METHODS_H

#include <jansson.h>

#ifdef __cplusplus
extern "C" {
#endif

int set_config(json_t *request, json_t *response);
int start_wg(json_t *request, json_t *response);
int stop_wg(json_t *request, json_t *response);
int remove_config(json_t *request, json_t *response);
int get_status(json_t *request, json_t *response);
int generate_wg_genkey(json_t *request, json_t *response);
int enable_echo_server(json_t *request, json_t *response);

/* Gives the router a new LAN address (canonical IPv4 or IPv6 text). */
int set_lan_ip(const char *address);

/* Whether the parsed address is one that no LAN interface can carry: the
 * unspecified address, loopback, multicast or the limited broadcast.  A
 * family other than IPv4 and IPv6 is not judged here. */
struct qn_ip_addr;
bool lan_address_unusable(const struct qn_ip_addr *addr);

#ifdef __cplusplus
}
#endif

#endif
