/* The reachability echo server: restarted on the requested UDP port, which
 * is then opened on the WAN side both in the stored firewall configuration
 * and, at once, in the running packet filter. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "method_frame.h"
#include "method_turn.h"
#include "methods.h"
#include "qn_utils.h"
#include "qnuci.h"

namespace {

constexpr char echo_server_path[] = "/usr/bin/echo_server";
constexpr char kill_format[] = "kill -9 $(pgrep -f \"%s\")";
constexpr char start_format[] = "%s -p %s -f";
constexpr char insert_format[] = "iptables -I zone_wan_input -p udp -m udp --dport %s "
				 "-m comment --comment \"Allow S2S UDP\" -j ACCEPT";
/* Turns every saved rule with our comment into the command deleting it. */
constexpr char query_command[] = "iptables-save | grep -E \"Allow S2S UDP\" | "
				 "sed -e \"s/^-A/iptables -D/g\"";

constexpr unsigned long port_limit = 65535; /* the first value refused */

/* Every command line is formatted, and the query's output read, into one
 * buffer of this size. */
constexpr size_t cmd_buf_size = 128;

struct rule_field {
	const char *path;
	const char *value; /* nullptr: the port text */
};

constexpr rule_field rule_fields[] = {
	{ "firewall.s2s_rule_udp", "rule" },
	{ "firewall.s2s_rule_udp.name", "Allow S2S UDP" },
	{ "firewall.s2s_rule_udp.dest_port", nullptr },
	{ "firewall.s2s_rule_udp.proto", "udp" },
	{ "firewall.s2s_rule_udp.src", "wan" },
	{ "firewall.s2s_rule_udp.target", "ACCEPT" },
};

bool all_digits(const char *text)
{
	if (!*text)
		return false;
	for (const char *c = text; *c; c++) {
		if (*c < '0' || *c > '9')
			return false;
	}
	return true;
}

/* The whole text's value, compared without overflow: the running value is
 * below the limit before each step, so it never exceeds ten times it. */
bool value_in_range(const char *text)
{
	unsigned long value = 0;
	for (const char *c = text; *c; c++) {
		value = value * 10 + (unsigned long)(*c - '0');
		if (value >= port_limit)
			return false;
	}
	return value >= 1;
}

/* Leading zeros keep a value valid at any length, but the text goes into the
 * command lines as it is: one that would be cut is refused, since a cut line
 * would start the server or open the filter on some other port. */
bool fits_command_lines(const char *text)
{
	return snprintf(nullptr, 0, start_format, echo_server_path, text) < (int)cmd_buf_size &&
	       snprintf(nullptr, 0, insert_format, text) < (int)cmd_buf_size;
}

/* 0 when the port text may be used, else the error number to report. */
int check_port(const char *text)
{
	if (!text || !all_digits(text))
		return err_malformed;
	if (!value_in_range(text))
		return err_invalid;
	if (!fits_command_lines(text))
		return err_malformed;
	return 0;
}

void run(char *cmd, const char *format, const char *arg)
{
	snprintf(cmd, cmd_buf_size, format, arg);
	system(cmd);
}

void store_rule(struct uci_context *ctx, const char *port)
{
	for (const rule_field &f : rule_fields)
		qnuci_set(ctx, f.path, f.value ? f.value : port);
	commit_and_sync(ctx, "firewall");
}

/* The earlier call's runtime rule goes before the new one is put at the head
 * of the chain, so one rule with the comment is left. */
void replace_runtime_rule(char *cmd, const char *port)
{
	memset(cmd, 0, cmd_buf_size);
	getShellCommandReturn(query_command, cmd, cmd_buf_size);
	if (cmd[0])
		system(cmd);
	run(cmd, insert_format, port);
}

} // namespace

S2S_METHOD int enable_echo_server(json_t *request, json_t *response)
{
	method_turn turn;
	char cmd[cmd_buf_size] = {};
	const char *port = member_text(request, "port");

	int err = check_port(port);
	if (err)
		return method_fail(response, err, nullptr);
	if (!check_file_is_exist(echo_server_path))
		return method_fail(response, err_missing_file, nullptr);

	/* The server keeps serving after its command returns. */
	run(cmd, kill_format, echo_server_path);
	snprintf(cmd, sizeof cmd, start_format, echo_server_path, port);
	system(cmd);

	struct uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);
	store_rule(ctx, port);
	qnuci_free(ctx);

	replace_runtime_rule(cmd, port);
	return 0;
}
