/* The reachability echo server: restarted on the requested UDP port, which
 * is then opened on the WAN side both in the stored firewall configuration
 * and, at once, in the running packet filter. */
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <unistd.h>

#include "method_frame.h"
#include "store_lock.h"
#include "methods.h"
#include "qn_utils.h"
#include "qnuci.h"
#include "store_layout.h"

namespace {

constexpr char echo_server_path[] = "/usr/bin/echo_server";
/* How the kernel names the program of a process whose file was replaced
 * since it started (an upgrade): still an echo server. */
constexpr char replaced_suffix[] = " (deleted)";
constexpr char start_format[] = "%s -p %s -f";
constexpr char insert_format[] = "iptables -I zone_wan_input -p udp -m udp --dport %s "
				 "-m comment --comment \"Allow S2S UDP\" -j ACCEPT";
/* Turns every saved rule with our comment into the command deleting it. */
constexpr char query_command[] = "iptables-save | grep -E \"Allow S2S UDP\" | "
				 "sed -e \"s/^-A/iptables -D/g\"";

/* The ports served are 1 up to, not including, this one. */
constexpr unsigned long first_refused_port = 65535;

/* Each command line is formatted into a buffer of this size. */
constexpr size_t command_line_size = 128;

/* The query's output: one delete line per rule that carries the comment.
 * Two or more such rules (two calls long ago, a firewall reload that
 * rebuilt the stored rule) need more than one command line's room; a
 * longer listing is read again once the lines it held are deleted. */
constexpr size_t rule_list_size = 4096;
constexpr int rule_list_passes = 16;

/* How long a killed server may take to die before the new one binds. */
constexpr int exit_wait_steps = 100;
constexpr long exit_wait_step_ns = 10 * 1000 * 1000;

struct rule_field {
	const char *path;
	const char *value; /* nullptr: the port text */
};

constexpr rule_field rule_fields[] = {
	{ echo_rule, echo_rule_type },
	{ echo_rule_name, "Allow S2S UDP" },
	{ echo_rule_port, nullptr },
	{ echo_rule_proto, "udp" },
	{ echo_rule_src, "wan" },
	{ echo_rule_target, "ACCEPT" },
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
		if (value >= first_refused_port)
			return false;
	}
	return value >= 1;
}

/* Leading zeros keep a value valid at any length, but the text goes into the
 * command lines as it is: one that would be cut is refused, since a cut line
 * would start the server or open the filter on some other port. */
bool fits_command_lines(const char *text)
{
	return snprintf(nullptr, 0, start_format, echo_server_path, text) < (int)command_line_size &&
	       snprintf(nullptr, 0, insert_format, text) < (int)command_line_size;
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

/* Whether process pid (its /proc name) runs the echo server program.  The
 * program the kernel started is asked, not the command line, which any
 * process (the shell of a command that mentions the path, for one) may
 * share. */
bool runs_echo_server(const char *pid)
{
	char link[sizeof "/proc//exe" + NAME_MAX], exe[sizeof echo_server_path + sizeof replaced_suffix + 1];
	snprintf(link, sizeof link, "/proc/%s/exe", pid);
	ssize_t n = readlink(link, exe, sizeof exe);
	if (n <= 0 || (size_t)n >= sizeof exe)
		return false;
	exe[n] = '\0';
	size_t len = sizeof echo_server_path - 1;
	return strncmp(exe, echo_server_path, len) == 0 &&
	       (exe[len] == '\0' || strcmp(exe + len, replaced_suffix) == 0);
}

/* A killed process keeps its port until it has exited; a dead one (a
 * zombie included) no longer has a program to name. */
void wait_for_exit(const char *pid)
{
	struct timespec step = { 0, exit_wait_step_ns };
	for (int i = 0; i < exit_wait_steps && runs_echo_server(pid); i++)
		nanosleep(&step, nullptr);
}

/* Kills every running echo server, and nothing else, and waits until each
 * has let go of its port. */
void kill_echo_servers()
{
	DIR *proc = opendir("/proc");
	if (!proc)
		return;
	while (struct dirent *de = readdir(proc)) {
		if (!all_digits(de->d_name) || !runs_echo_server(de->d_name))
			continue;
		if (kill((pid_t)strtol(de->d_name, nullptr, 10), SIGKILL) == 0)
			wait_for_exit(de->d_name);
	}
	closedir(proc);
}

/* The server keeps serving after its command returns. */
void start_echo_server(const char *port)
{
	char start_command[command_line_size] = {};
	snprintf(start_command, sizeof start_command, start_format, echo_server_path, port);
	system(start_command);
}

void store_rule(uci_context *ctx, const char *port)
{
	for (const rule_field &f : rule_fields)
		qnuci_set(ctx, f.path, f.value ? f.value : port);
	commit_and_sync(ctx, firewall_package);
}

/* Runs each whole line of the listing, one command each; returns how many. */
int run_delete_lines(char *rules, size_t len, bool cut)
{
	int ran = 0;
	for (char *line = rules; line < rules + len;) {
		char *end = strchr(line, '\n');
		if (!end && cut)
			break; /* the rest of this line did not fit */
		if (end)
			*end = '\0';
		if (*line) {
			system(line);
			ran++;
		}
		line += strlen(line) + 1;
	}
	return ran;
}

/* Every earlier runtime rule with the comment goes before the new one is put
 * at the head of the chain, so one rule with the comment is left. */
void replace_runtime_rule(const char *port)
{
	char rules[rule_list_size];
	for (int pass = 0; pass < rule_list_passes; pass++) {
		memset(rules, 0, sizeof rules);
		getShellCommandReturn(query_command, rules, (int)sizeof rules);
		size_t len = strlen(rules);
		bool cut = len == sizeof rules - 1;
		if (run_delete_lines(rules, len, cut) == 0 || !cut)
			break;
	}
	char insert_command[command_line_size] = {};
	snprintf(insert_command, sizeof insert_command, insert_format, port);
	system(insert_command);
}

int serve_echo(json_t *request, json_t *response)
{
	const char *port = member_text(request, "port");

	int err = check_port(port);
	if (err)
		return method_fail(response, err, nullptr);
	if (!check_file_is_exist(echo_server_path))
		return method_fail(response, err_missing_file, nullptr);

	kill_echo_servers();
	start_echo_server(port);

	uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);
	store_rule(ctx, port);
	qnuci_free(ctx);

	replace_runtime_rule(port);
	return 0;
}

} // namespace

S2S_METHOD int enable_echo_server(json_t *request, json_t *response)
{
	return run_locked(serve_echo, request, response);
}
