/* The router's utility library. */
#ifndef PLATFORM_QN_UTILS_H
#define PLATFORM_QN_UTILS_H

#include <stddef.h>
#include <stdint.h>
#include <jansson.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An address as ip_addr_str_to_bin fills it: family 2 (IPv4) or 10 (IPv6),
 * then the address in network order; IPv4 uses the first 4 bytes. */
struct qn_ip_addr {
	uint32_t family;
	uint8_t addr[16];
};

const char *qn_get_model(void);
int fork_exec(const char *cmdline);
const char *gen_err_msg(int err);
int check_file_is_exist(const char *path);
int getShellCommandReturn(const char *cmd, char *buf, int size);
int is_rce_risk(json_t *request);
int ip_addr_str_to_bin(const char *text, struct qn_ip_addr *out);
int platform_reset_ethernet_switch(void);

#ifdef __cplusplus
}
#endif

#endif
