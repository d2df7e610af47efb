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

/* Gives the router a new LAN address (canonical IPv4 or IPv6 text).  0, or
 * -1 when the store lock could not be had and nothing was changed. */
int set_lan_ip(const char *address);

#ifdef __cplusplus
}
#endif

#endif
