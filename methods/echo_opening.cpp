/* The reachability echo server: restarted on the requested UDP port, which
 * is then opened on the WAN side both in the stored firewall configuration
 * and, at once, in the running packet filter.  The port is opened only once
 * our own server holds it: when it cannot (another program has the port),
 * every opening of ours is closed instead.  Only text made here reaches a
 * shell: the port (digits only) and the module's own command forms. */
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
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

/* The forms of an opening that is deleted, as iptables -S lists them: the
 * rule this method inserts (and the router's firewall builds from the
 * stored one), and the one a firewall that marks its own comments builds.
 * A listed rule is deleted only when it is one of these with a port of
 * digits, and by a command made here from the form and that port: the
 * listing is another program's text and never reaches a shell. */
constexpr const char *opening_forms[] = {
	"-A zone_wan_input -p udp -m udp --dport %s -m comment --comment \"Allow S2S UDP\" -j ACCEPT",
	"-A zone_wan_input -p udp -m udp --dport %s -m comment --comment \"!fw3: Allow S2S UDP\" -j ACCEPT",
};

/* The form this method inserts. */
constexpr const char *inserted_form = opening_forms[0];

/* A rule is inserted (-I) or deleted (-D) by its listed text less the -A
 * in front of it. */
constexpr char rule_command_format[] = "iptables -%c %s";
constexpr size_t listed_flag_len = sizeof "-A " - 1;

/* The most digits a listed port has: iptables prints it without zeros. */
constexpr size_t listed_port_digits = 5;

/* How long the killed servers may take, all together, to die before the
 * new one binds: the processes are looked at this many times, 10 ms
 * apart, about a second in all.  The method holds the store lock all that
 * time, so the wait is one bound for every server, not one for each. */
constexpr int exit_looks = 100;
constexpr long exit_look_step_ns = 10 * 1000 * 1000;

/* The most processes above this one that the killer spares; a router's
 * process tree is a few levels deep. */
constexpr size_t max_lineage = 256;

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

/* The iptables command that inserts ('I') or deletes ('D') the rule of the
 * form with the port; whether all of it fit.  The rule's room is what a
 * command line leaves it beside "iptables -I ", less the -A it drops. */
bool rule_command(char (&command)[command_line_size], char flag, const char *form, const char *port)
{
	char rule[command_line_size - (sizeof "iptables -I " - 1) + listed_flag_len];
	if (snprintf(rule, sizeof rule, form, port) >= (int)sizeof rule)
		return false;
	snprintf(command, sizeof command, rule_command_format, flag, rule + listed_flag_len);
	return true;
}

/* Leading zeros keep a value valid at any length, but the text goes into the
 * command lines as it is: one that would be cut is refused, since a cut line
 * would start the server or open the filter on some other port. */
bool fits_command_lines(const char *text)
{
	char command[command_line_size];
	return snprintf(nullptr, 0, start_format, echo_server_path, text) < (int)command_line_size &&
	       rule_command(command, 'I', inserted_form, text);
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

/* This process and the ones above it: a caller whose environment carries
 * the mark (one started from a server's shell, say) must not be killed by
 * its own call, nor the daemon that runs it. */
struct lineage {
	pid_t pid[max_lineage];
	size_t count;
};

/* The process number at the start of a text of the kernel's: /proc's
 * names, the fields of /proc/PID/stat.  Unsigned, so that no text can
 * overflow it; a pid is far below its limit. */
pid_t pid_at(const char *text)
{
	unsigned value = 0;
	for (const char *c = text; *c >= '0' && *c <= '9'; c++)
		value = value * 10 + (unsigned)(*c - '0');
	return (pid_t)value;
}

/* The parent named in /proc/PID/stat, after the command name in brackets
 * (which may itself hold ") ") and the state letter; 0 when it cannot be
 * read. */
pid_t parent_of(pid_t pid)
{
	char name[24], stat[512];
	snprintf(name, sizeof name, "%d", (int)pid);
	if (read_proc(name, "stat", stat, sizeof stat) <= 0)
		return 0;
	const char *end = strrchr(stat, ')');
	if (!end || end[1] != ' ' || !end[2] || end[3] != ' ')
		return 0;
	return pid_at(end + 4);
}

void find_lineage(lineage *l)
{
	l->count = 0;
	for (pid_t p = getpid(); p > 0 && l->count < max_lineage; p = parent_of(p))
		l->pid[l->count++] = p;
}

bool in_lineage(const lineage &l, pid_t pid)
{
	for (size_t i = 0; i < l.count; i++) {
		if (l.pid[i] == pid)
			return true;
	}
	return false;
}

/* Sends SIGKILL to every echo server but those of the lineage; how many
 * were still there.  A dead one (a zombie included) no longer has a
 * program or an environment to show, so it is not counted. */
int signal_echo_servers(const char *real, const lineage &spared)
{
	DIR *proc = opendir("/proc");
	if (!proc)
		return 0;
	int found = 0;
	while (struct dirent *de = readdir(proc)) {
		if (!all_digits(de->d_name))
			continue;
		pid_t pid = pid_at(de->d_name);
		if (in_lineage(spared, pid) || !runs_echo_server(de->d_name, real))
			continue;
		kill(pid, SIGKILL);
		found++;
	}
	closedir(proc);
	return found;
}

/* Kills every running echo server, and nothing else, and waits a bounded
 * time for all of them to let go of their ports: a killed process keeps
 * its port until it has exited. */
void kill_echo_servers()
{
	char real_buf[PATH_MAX];
	const char *real = realpath(echo_server_path, real_buf);
	lineage spared;
	find_lineage(&spared);
	const timespec step = { 0, exit_look_step_ns };
	for (int look = 0; signal_echo_servers(real, spared) > 0 && look < exit_looks; look++)
		nanosleep(&step, nullptr);
}

/* The server binds its port before it goes to the background and says by
 * its exit status whether it could: 0 only when it serves the port. */
bool start_echo_server(const char *port)
{
	char start_command[command_line_size] = {};
	snprintf(start_command, sizeof start_command, start_format, echo_server_path, port);
	int status = system(start_command);
	return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool store_rule(uci_context *ctx, const char *port)
{
	for (const rule_field &f : rule_fields)
		qnuci_set(ctx, f.path, f.value ? f.value : port);
	return commit_and_sync(ctx, firewall_package);
}

/* With no server of ours on its port, the stored rule would open it to
 * whatever takes the port at the next firewall reload or boot. */
void forget_rule()
{
	uci_context *ctx = qnuci_init();
	if (!ctx)
		return;
	qnuci_delete(ctx, echo_rule);
	commit_and_sync(ctx, firewall_package);
	qnuci_free(ctx);
}

/* The port of a listed line in the form's text before and after "%s" (its
 * one conversion), when the line is exactly that with a port of digits
 * between. */
bool port_of(const char *line, const char *listed, char (&port)[listed_port_digits + 1])
{
	const char *hole = strchr(listed, '%');
	size_t head = (size_t)(hole - listed);
	if (strncmp(line, listed, head) != 0)
		return false;
	size_t digits = 0;
	while (line[head + digits] >= '0' && line[head + digits] <= '9')
		digits++;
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
	for (const char *form : opening_forms) {
		if (!port_of(line, form, port))
			continue;
		char command[command_line_size];
		rule_command(command, 'D', form, port);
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

/* Every runtime opening with the comment that is one of ours goes. */
void close_openings()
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
}

/* Every earlier runtime opening goes before the new one is put at the head
 * of the chain, so one rule with the comment is left. */
void replace_runtime_rule(const char *port)
{
	close_openings();
	char insert_command[command_line_size];
	rule_command(insert_command, 'I', inserted_form, port);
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

	/* The earlier servers are gone from here on: where no server of ours
	 * holds a port, nothing of the WAN leads to it. */
	kill_echo_servers();
	if (!start_echo_server(port)) {
		close_openings();
		forget_rule();
		return method_fail(response, err_port_taken, nullptr);
	}

	uci_context *ctx = qnuci_init();
	if (!ctx) {
		close_openings();
		return method_fail(response, err_no_store, nullptr);
	}
	if (!store_rule(ctx, port)) {
		close_openings();
		return method_fail(response, err_no_store, ctx);
	}
	qnuci_free(ctx);

	replace_runtime_rule(port);
	return 0;
}

} // namespace

constexpr const char *echo_packages[] = { firewall_package };

S2S_METHOD int enable_echo_server(json_t *request, json_t *response)
{
	return run_locked(serve_echo, request, response, echo_packages);
}
