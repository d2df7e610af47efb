/* The reachability echo server: restarted on the requested UDP port, which
 * is then opened on the WAN side both in the stored firewall configuration
 * and, at once, in the running packet filter.  Only text made here reaches
 * a shell: the port (digits only) and the module's own command forms. */
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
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
/* Every server this module starts carries the mark in its environment, and
 * so does whatever it becomes: the program a wrapper script runs, the
 * process it forks to serve in the background. */
constexpr char server_mark[] = "S2S_ECHO_SERVER=1";
constexpr char start_format[] = "S2S_ECHO_SERVER=1 %s -p %s -f";
constexpr char insert_format[] = "iptables -I zone_wan_input -p udp -m udp --dport %s "
				 "-m comment --comment \"Allow S2S UDP\" -j ACCEPT";
/* The rules of the chain that carry the comment, as iptables lists them. */
constexpr char query_command[] = "iptables -S zone_wan_input | grep -F -e \"Allow S2S UDP\"";

/* The ports served are 1 up to, not including, this one. */
constexpr unsigned long first_refused_port = 65535;

/* Each command line is formatted into a buffer of this size. */
constexpr size_t command_line_size = 128;

/* The query's output.  Two or more rules with the comment (two calls long
 * ago, a firewall reload that rebuilt the stored rule) need more than one
 * command line's room; a longer listing is read again once the rules it
 * held are deleted. */
constexpr size_t rule_list_size = 4096;
constexpr int rule_list_passes = 16;

/* The forms of an opening that is deleted: the rule this method inserts
 * (and the router's firewall builds from the stored one), and the one a
 * firewall that marks its own comments builds.  A listed rule is deleted
 * only when it is one of these with a port of digits, and by a command
 * made here from the form and that port: the listing is another program's
 * text and never reaches a shell. */
struct opening_form {
	const char *listed;   /* iptables -S's line, the port left out */
	const char *deletion; /* the command deleting it */
};

constexpr opening_form opening_forms[] = {
	{ "-A zone_wan_input -p udp -m udp --dport %s -m comment --comment \"Allow S2S UDP\" -j ACCEPT",
	  "iptables -D zone_wan_input -p udp -m udp --dport %s -m comment --comment \"Allow S2S UDP\" -j ACCEPT" },
	{ "-A zone_wan_input -p udp -m udp --dport %s -m comment --comment \"!fw3: Allow S2S UDP\" -j ACCEPT",
	  "iptables -D zone_wan_input -p udp -m udp --dport %s -m comment --comment \"!fw3: Allow S2S UDP\" "
	  "-j ACCEPT" },
};

/* The most digits a listed port has: iptables prints it without zeros. */
constexpr size_t listed_port_digits = 5;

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

/* Reads the start of /proc/PID/NAME into buf (NUL-terminated); its length,
 * or -1. */
ssize_t read_proc(const char *pid, const char *name, char *buf, size_t size)
{
	char path[sizeof "/proc//" + NAME_MAX + 16];
	snprintf(path, sizeof path, "/proc/%s/%s", pid, name);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n >= 0)
		buf[n] = '\0';
	return n;
}

/* Whether the process's environment holds the mark, as an entry of its
 * own.  The environment is read in pieces: it may be long. */
bool carries_mark(const char *pid)
{
	char path[sizeof "/proc//environ" + NAME_MAX];
	snprintf(path, sizeof path, "/proc/%s/environ", pid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	constexpr size_t mark_len = sizeof server_mark - 1;
	size_t at = 0; /* how much of the mark the current entry has matched */
	bool matching = true, found = false;
	char chunk[512];
	ssize_t n;
	while (!found && (n = read(fd, chunk, sizeof chunk)) > 0) {
		for (ssize_t i = 0; i < n && !found; i++) {
			if (chunk[i] == '\0') {
				found = matching && at == mark_len;
				matching = true;
				at = 0;
			} else if (matching && at < mark_len && chunk[i] == server_mark[at]) {
				at++;
			} else {
				matching = false;
			}
		}
	}
	close(fd);
	return found;
}

/* Whether the process runs the program that the echo server's path leads
 * to (real: that path with its links followed), started under the
 * program's own name.  The name matters where the file is a link to a
 * program of many names: only the one started as the echo server is it. */
bool runs_server_program(const char *pid, const char *real)
{
	char link[sizeof "/proc//exe" + NAME_MAX], exe[PATH_MAX + sizeof replaced_suffix];
	snprintf(link, sizeof link, "/proc/%s/exe", pid);
	ssize_t n = readlink(link, exe, sizeof exe - 1);
	if (n <= 0)
		return false;
	exe[n] = '\0';
	size_t len = strlen(real);
	if (strncmp(exe, real, len) != 0 || (exe[len] != '\0' && strcmp(exe + len, replaced_suffix) != 0))
		return false;
	char argv0[PATH_MAX];
	if (read_proc(pid, "cmdline", argv0, sizeof argv0) <= 0)
		return false;
	const char *slash = strrchr(argv0, '/');
	return strcmp(slash ? slash + 1 : argv0, "echo_server") == 0;
}

/* Whether process pid (its /proc name) is an echo server: one this module
 * started, however the program is installed, or one that runs the
 * program's file.  The command line alone is never enough: any process (the
 * shell of a command that mentions the path, for one) may share it. */
bool runs_echo_server(const char *pid, const char *real)
{
	return carries_mark(pid) || (real && runs_server_program(pid, real));
}

/* A killed process keeps its port until it has exited; a dead one (a
 * zombie included) no longer has a program or an environment to show. */
void wait_for_exit(const char *pid, const char *real)
{
	struct timespec step = { 0, exit_wait_step_ns };
	for (int i = 0; i < exit_wait_steps && runs_echo_server(pid, real); i++)
		nanosleep(&step, nullptr);
}

/* Kills every running echo server, and nothing else, and waits until each
 * has let go of its port. */
void kill_echo_servers()
{
	char real_buf[PATH_MAX];
	const char *real = realpath(echo_server_path, real_buf);
	DIR *proc = opendir("/proc");
	if (!proc)
		return;
	while (struct dirent *de = readdir(proc)) {
		if (!all_digits(de->d_name) || !runs_echo_server(de->d_name, real))
			continue;
		if (kill((pid_t)strtol(de->d_name, nullptr, 10), SIGKILL) == 0)
			wait_for_exit(de->d_name, real);
	}
	closedir(proc);
}

/* The server keeps serving after its command returns.  A server that could
 * not bind the port says so on its own error output and exits; the method
 * still stores and inserts the opening, which is what it answers for, and
 * the far side's probe is what shows whether the port is served. */
void start_echo_server(const char *port)
{
	char start_command[command_line_size] = {};
	snprintf(start_command, sizeof start_command, start_format, echo_server_path, port);
	run_unchecked(start_command);
}

void store_rule(uci_context *ctx, const char *port)
{
	for (const rule_field &f : rule_fields)
		qnuci_set(ctx, f.path, f.value ? f.value : port);
	commit_and_sync(ctx, firewall_package);
}

/* The port of a listed line in the form's text before and after "%s", when
 * the line is exactly that with a port of digits between. */
bool port_of(const char *line, const char *listed, char (&port)[listed_port_digits + 1])
{
	const char *hole = strstr(listed, "%s");
	size_t head = (size_t)(hole - listed);
	if (strncmp(line, listed, head) != 0)
		return false;
	size_t digits = strspn(line + head, "0123456789");
	if (digits == 0 || digits > listed_port_digits)
		return false;
	memcpy(port, line + head, digits);
	port[digits] = '\0';
	return strcmp(line + head + digits, hole + 2) == 0;
}

/* Deletes the opening the listed line shows, when it is one of ours;
 * whether a delete was run. */
bool delete_opening(const char *line)
{
	char port[listed_port_digits + 1];
	for (const opening_form &f : opening_forms) {
		if (!port_of(line, f.listed, port))
			continue;
		char command[command_line_size] = {};
		snprintf(command, sizeof command, f.deletion, port);
		/* A rule that will not go is listed again by the next pass; the
		 * new one still goes in at the head of the chain. */
		run_unchecked(command);
		return true;
	}
	return false;
}

/* Deletes the opening of each whole line of the listing; returns how many. */
int delete_listed(char *rules, size_t len, bool cut)
{
	int ran = 0;
	for (char *line = rules; line < rules + len;) {
		char *end = strchr(line, '\n');
		if (!end && cut)
			break; /* the rest of this line did not fit */
		if (end)
			*end = '\0';
		if (delete_opening(line))
			ran++;
		line += strlen(line) + 1;
	}
	return ran;
}

/* Every earlier runtime opening goes before the new one is put at the head
 * of the chain, so one rule with the comment is left. */
void replace_runtime_rule(const char *port)
{
	char rules[rule_list_size];
	for (int pass = 0; pass < rule_list_passes; pass++) {
		memset(rules, 0, sizeof rules);
		getShellCommandReturn(query_command, rules, (int)sizeof rules);
		size_t len = strlen(rules);
		bool cut = len == sizeof rules - 1;
		if (delete_listed(rules, len, cut) == 0 || !cut)
			break;
	}
	char insert_command[command_line_size] = {};
	snprintf(insert_command, sizeof insert_command, insert_format, port);
	/* Without the runtime rule the port opens at the firewall's next
	 * reload, from the stored rule: there is nothing better to fall back
	 * on here. */
	run_unchecked(insert_command);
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
