/* The router's utility library (libqn-utils). */
#ifndef PLATFORM_QN_UTILS_H
#define PLATFORM_QN_UTILS_H

#include <stddef.h>
#include <stdint.h>
#include <jansson.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An address as ip_addr_str_to_bin fills it: the family (the Linux numbers,
 * whatever the host uses), then the address in network order; IPv4 uses the
 * first 4 bytes. */
enum { QN_FAMILY_IPV4 = 2, QN_FAMILY_IPV6 = 10 };
struct qn_ip_addr {
	uint32_t family;
	uint8_t addr[16];
};

/* The board's model, the first line of /tmp/sysinfo/board_name without its
 * newline; NULL when the file is absent or unreadable.  The text lives in the
 * library and is overwritten by the next call. */
const char *qn_get_model(void);

/* Starts "/bin/sh -c cmdline" fully detached (own session, standard
 * descriptors on /dev/null, nothing else inherited, no zombie left behind)
 * and returns without waiting for it: 0, or -errno when it could not fork. */
int fork_exec(const char *cmdline);

/* A short English text for an error number; never NULL. */
const char *gen_err_msg(int err);

/* Nonzero when path names an existing file, 0 otherwise (NULL included). */
int check_file_is_exist(const char *path);

/* Runs cmd through the shell and keeps at most size - 1 bytes of its standard
 * output in buf, always zero-terminated; the rest is read and dropped so the
 * command runs to its end.  Returns the command's exit status (128 + signal
 * when it was killed), or -errno when it could not be run. */
int getShellCommandReturn(const char *cmd, char *buf, int size);

/* Nonzero when any member name or string of the request, at any depth, holds
 * a byte other than ASCII letters, digits and . : / + = - _ , @ % [ ]
 * Numbers, booleans and null never are. */
int is_rce_risk(json_t *request);

/* Parses IPv4 text, else IPv6 text, into *out: 0 on success, nonzero (and
 * *out untouched) for text that is no address. */
int ip_addr_str_to_bin(const char *text, struct qn_ip_addr *out);

/* Runs "swconfig dev switch0 set reset" and waits for it: its exit status, or
 * -errno when it could not be started. */
int platform_reset_ethernet_switch(void);

#ifdef __cplusplus
}
#endif

#endif
