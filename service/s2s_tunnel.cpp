/*
 * The tunnel helper that the qn_s2s service script runs:
 *
 *   s2s-tunnel up IFACE      bring IFACE up from the stored qn_s2s configuration
 *   s2s-tunnel down IFACE    take IFACE down (an absent link is fine)
 *   s2s-tunnel check IFACE   only read and check the stored configuration
 *                            (and the routes it asks for)
 *
 * "up" reads the section IFACE of the package qn_s2s and every section of
 * type peer and checks every value, and the routes it would install against
 * the routing table, first; only then does it touch the kernel: the
 * WireGuard link (created when absent), its private key, listen port,
 * firewall mark and peers through the module's own wg_* functions; then the
 * addresses, the MTU, the link state and one route per allowed IP through
 * iproute2.  On a running link only what differs changes: peers that stay
 * keep their sessions.  A route that someone else installed is never
 * replaced or removed, and an endpoint inside the tunnel's own prefixes
 * gets a host route the way it went before.  A bad stored value is named
 * with its UCI path and nothing is applied.  A failure while applying takes
 * back the link this run created, or leaves an existing one down rather
 * than half configured.
 *
 * Exit status: 0 done, 1 a bad stored value or a failure to apply, 2 usage.
 * -h and --help say all this, --version the version.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd_io.h"
#include "program_cli.h"
#include "route_table.h"
#include "tunnel_lock.h"
#include "tunnel_apply.h"
#include "tunnel_plan.h"

namespace {

enum exit_code { exit_ok = 0, exit_fail = 1, exit_usage = 2 };

bool read_plan(const char *iface, tunnel_plan *pl)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx) {
		std::fputs("s2s-tunnel: out of memory\n", stderr);
		return false;
	}
	bool ok = tunnel_read_plan(ctx, iface, pl);
	uci_free_context(ctx);
	return ok;
}

[[noreturn]] void exec_ip(bool force)
{
	/* -force goes on past a failing line (ip still fails in the end). */
	const char *forced[] = {"ip", "-force", "-batch", "-", nullptr};
	const char *plain[] = {"ip", "-batch", "-", nullptr};
	auto argv = const_cast<char *const *>(force ? forced : plain);
	/* The service may run with a PATH that lacks the sbin directories. */
	execv("/usr/sbin/ip", argv);
	execv("/sbin/ip", argv);
	execvp("ip", argv);
	std::perror("s2s-tunnel: ip");
	_exit(127);
}

/* Runs iproute2 on a batch of commands fed through a pipe: the lines carry
 * only a checked interface name and values in canonical form, and no shell
 * is involved.  ip stops at the first failing line unless forced on. */
bool run_ip_batch(const std::string &batch, bool force = false)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		std::perror("s2s-tunnel: pipe");
		return false;
	}
	pid_t pid = fork();
	if (pid < 0) {
		std::perror("s2s-tunnel: fork");
		close(fds[0]);
		close(fds[1]);
		return false;
	}
	if (pid == 0) {
		dup2(fds[0], 0);
		exec_ip(force);
	}
	close(fds[0]);
	/* A batch that ip stops reading must not kill us with SIGPIPE. */
	sigset_t pipe_set, old;
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
	fd_write_all(fds[1], batch); /* a failed write means ip ended early; its status says why */
	close(fds[1]);
	timespec zero{};
	while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return false;
	}
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* 1 when iface is a WireGuard link, 0 when it is not, -errno when the links
 * cannot be listed. */
int wireguard_link(const char *iface)
{
	char *names = wg_list_device_names();
	if (!names)
		return -errno;
	int found = 0;
	for (const char *n = names; *n && !found; n += std::strlen(n) + 1)
		found = std::strcmp(n, iface) == 0;
	std::free(names);
	return found;
}

/* Creates iface unless it is there; *created says whether this run made it. */
bool ensure_link(const char *iface, bool *created)
{
	*created = false;
	int found = wireguard_link(iface);
	if (found < 0) {
		std::fprintf(stderr, "s2s-tunnel: cannot list the WireGuard links: %s\n", std::strerror(-found));
		return false;
	}
	if (found)
		return true;
	int rc = wg_add_device(iface);
	if (rc == -EEXIST) {
		/* Not among the WireGuard links: someone else's interface, which
		 * is neither reconfigured nor taken down here. */
		std::fprintf(stderr, "s2s-tunnel: %s exists and is not a WireGuard link\n", iface);
		return false;
	}
	if (rc < 0) {
		std::fprintf(stderr, "s2s-tunnel: cannot create %s: %s\n", iface, std::strerror(-rc));
		return false;
	}
	*created = true;
	return true;
}

tunnel_state read_state(const char *iface)
{
	tunnel_state st;
	if (!tunnel_state_dir_ok())
		return st;
	int fd = open(tunnel_state_path(iface).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return st;
	std::string text;
	if (fd_read_rest(fd, text) == 0)
		st = tunnel_state_parse(text);
	close(fd);
	return st;
}

/* Written beside and renamed over, so that a reader sees the old state or
 * the new one. */
void write_state(const char *iface, const tunnel_state &st)
{
	if (!tunnel_state_dir_ok())
		return;
	std::string path = tunnel_state_path(iface);
	std::string tmp = path + ".new";
	unlink(tmp.c_str());
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	bool ok = fd_write_all(fd, tunnel_state_text(st)) == 0;
	ok = close(fd) == 0 && ok;
	if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
		std::fprintf(stderr, "s2s-tunnel: cannot keep the state of %s in %s\n", iface, path.c_str());
		unlink(tmp.c_str());
	}
}

void forget_state(const char *iface)
{
	if (tunnel_state_dir_ok())
		unlink(tunnel_state_path(iface).c_str());
}

bool read_table(std::vector<route_rec> *table)
{
	if (read_main_routes(table))
		return true;
	std::fprintf(stderr, "s2s-tunnel: cannot read the routing table: %s\n", std::strerror(errno));
	return false;
}

bool read_link(const char *iface, link_now *now)
{
	unsigned index = if_nametoindex(iface);
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (index == 0 || s < 0) {
		if (s >= 0)
			close(s);
		return false;
	}
	ifreq ifr{};
	std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", iface);
	bool ok = ioctl(s, SIOCGIFMTU, &ifr) == 0;
	now->mtu = static_cast<unsigned>(ifr.ifr_mtu);
	ok = ok && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
	now->up = ifr.ifr_flags & IFF_UP;
	close(s);
	return ok && read_link_addresses(index, &now->addrs);
}

/* The running device.  A read that another program keeps overtaking gives
 * up with EAGAIN, a temporary failure: tried again a few times, a moment
 * apart, before this run fails with it. */
int read_running_device(const char *iface, wg_device_rec **have)
{
	int rc = wg_get_device(have, iface);
	for (int retry = 0; rc == -EAGAIN && retry < 3; ++retry) {
		const timespec pause = {0, 200 * 1000 * 1000};
		nanosleep(&pause, nullptr);
		rc = wg_get_device(have, iface);
	}
	if (rc == -EAGAIN)
		std::fprintf(stderr, "s2s-tunnel: %s kept changing while it was read; try again\n", iface);
	return rc;
}

/* The peers, keys, port and mark: a new link gets the whole plan; a running
 * one only what differs, so that the peers that stay keep their sessions. */
bool apply_device(const char *iface, const tunnel_plan &pl, bool created, bool clear_port)
{
	int rc;
	if (created) {
		rc = wg_set_device(pl.dev);
	} else {
		wg_device_rec *have = nullptr;
		rc = read_running_device(iface, &have);
		wg_device_rec *change = rc == 0 ? tunnel_device_change(pl.dev, have, clear_port) : nullptr;
		if (rc == 0 && !change)
			rc = -ENOMEM;
		wg_free_device(have);
		if (change && !tunnel_device_change_empty(change))
			rc = wg_set_device(change);
		wg_free_device(change);
	}
	if (rc != 0)
		std::fprintf(stderr, "s2s-tunnel: cannot configure %s: %s\n", iface, std::strerror(-rc));
	return rc == 0;
}

bool apply_batch(const std::string &batch)
{
	return batch.empty() || run_ip_batch(batch);
}

/* Deletes routes of the tunnel's; one that is gone already (its link went
 * down, or lost its last address) is no failure. */
void remove_routes(const std::string &batch)
{
	if (!batch.empty())
		run_ip_batch(batch, true);
}

/* The tunnel's routes in the table now, among them any this run added. */
bool routes_now(const char *iface, const tunnel_state &old, const std::vector<std::string> &want,
		std::vector<std::string> *ours)
{
	tunnel_state both = old;
	both.routes.insert(both.routes.end(), want.begin(), want.end());
	std::vector<route_rec> table;
	if (!read_table(&table))
		return false;
	*ours = tunnel_routes_now(iface, table, both);
	return true;
}

/* After a failure part way: every route of the tunnel that the last run or
 * this one may have installed goes, and so does the link this run made; an
 * earlier link is left down rather than half configured. */
void take_back(const char *iface, bool created, const tunnel_state &old, const std::vector<std::string> &want)
{
	std::vector<std::string> ours;
	if (!routes_now(iface, old, want, &ours)) {
		/* Deletes name the tunnel's protocol: they cannot hit another's route. */
		ours = old.routes;
		ours.insert(ours.end(), want.begin(), want.end());
	}
	remove_routes(tunnel_route_dels(iface, ours, {}, true) + tunnel_route_dels(iface, ours, {}, false));
	if (created)
		wg_del_device(iface);
	else
		run_ip_batch("link set dev " + std::string(iface) + " down\n");
	forget_state(iface);
}

/* The link's addresses, MTU and state, then its routes.  A link change can
 * take routes through the link with it, so the table is asked again before
 * the tunnel's routes are brought to what is wanted. */
bool apply_network(const char *iface, const tunnel_plan &pl, const tunnel_state &old,
		   const std::vector<std::string> &want)
{
	link_now now;
	if (!read_link(iface, &now) || !apply_batch(tunnel_link_change(iface, pl, now)))
		return false;
	std::vector<std::string> ours;
	if (!routes_now(iface, old, want, &ours))
		return false;
	remove_routes(tunnel_route_dels(iface, ours, want, true));
	bool ok = apply_batch(tunnel_route_adds(iface, ours, want, true));
	remove_routes(tunnel_route_dels(iface, ours, want, false));
	return ok;
}

/* The stored configuration read, and the routes it asks for checked
 * against the routing table: what up would apply. */
struct checked_plan {
	tunnel_plan pl;
	tunnel_state old;		 /* what the last up left */
	std::vector<std::string> ours;	 /* the tunnel's routes in the table now */
	std::vector<std::string> want;	 /* the routes it must have */
};

/* The running link's endpoints that the plan may keep (tunnel_apply.h);
 * a link that is not there yet has none. */
void keep_running_endpoints(const char *iface, tunnel_plan *pl)
{
	wg_device_rec *have = nullptr;
	if (wg_get_device(&have, iface) != 0)
		return;
	tunnel_keep_running_endpoints(pl, have);
	wg_free_device(have);
}

bool check_routes(const char *iface, checked_plan *c)
{
	std::vector<route_rec> table;
	if (!read_table(&table))
		return false;
	c->old = read_state(iface);
	c->ours = tunnel_routes_now(iface, table, c->old);
	return tunnel_wanted_routes(iface, &c->pl, table, c->ours, &c->want);
}

int tunnel_up(const char *iface)
{
	checked_plan c;
	int lock = -1;
	bool created = false;
	bool ok = read_plan(iface, &c.pl);
	if (ok) {
		/* One up or down of a link at a time: two at once would each
		 * find the routes of the other in the way. */
		lock = tunnel_lock_link(iface);
		keep_running_endpoints(iface, &c.pl);
		/* Everything is checked before the kernel is touched. */
		ok = lock >= 0 && check_routes(iface, &c) && ensure_link(iface, &created);
	}
	if (ok) {
		ok = apply_batch(tunnel_route_adds(iface, c.ours, c.want, false)) &&
		     apply_device(iface, c.pl, created, c.old.fixed_port);
		if (ok && !apply_network(iface, c.pl, c.old, c.want)) {
			std::fprintf(stderr, "s2s-tunnel: cannot set the addresses, MTU and routes of %s\n", iface);
			ok = false;
		}
		tunnel_state st;
		st.fixed_port = c.pl.dev->listen_port != 0;
		st.routes = c.want;
		if (ok)
			write_state(iface, st);
		else
			take_back(iface, created, c.old, c.want);
	}
	tunnel_release_plan(&c.pl);
	tunnel_unlock_link(lock);
	return ok ? exit_ok : exit_fail;
}

/* The kernel deletes a link by name whatever its kind, so the kind is
 * checked first: another program's link of that name is left alone.  The
 * routes the tunnel installed on other links (to its endpoints) go with it. */
int tunnel_down(const char *iface)
{
	int found = wireguard_link(iface);
	if (found < 0) {
		std::fprintf(stderr, "s2s-tunnel: cannot list the WireGuard links: %s\n", std::strerror(-found));
		return exit_fail;
	}
	if (!found && if_nametoindex(iface) != 0) {
		std::fprintf(stderr, "s2s-tunnel: %s is not a WireGuard link; left alone\n", iface);
		return exit_fail;
	}
	int lock = tunnel_lock_link(iface);
	if (lock < 0)
		return exit_fail;
	std::vector<route_rec> table;
	bool ok = read_table(&table);
	std::vector<std::string> ours;
	if (ok)
		ours = tunnel_routes_now(iface, table, read_state(iface));
	int rc = ok && found ? wg_del_device(iface) : 0;
	if (rc != 0 && rc != -ENODEV) {
		std::fprintf(stderr, "s2s-tunnel: cannot delete %s: %s\n", iface, std::strerror(-rc));
		ok = false;
	}
	if (ok) {
		remove_routes(tunnel_route_dels(iface, ours, {}, false));
		forget_state(iface);
	}
	tunnel_unlock_link(lock);
	return ok ? exit_ok : exit_fail;
}

/* What up would refuse, refused without touching anything. */
int tunnel_check(const char *iface)
{
	checked_plan c;
	bool ok = read_plan(iface, &c.pl) && check_routes(iface, &c);
	tunnel_release_plan(&c.pl);
	return ok ? exit_ok : exit_fail;
}

struct command {
	const char *name;
	int (*run)(const char *iface);
};

constexpr command commands[] = {
	{"up", tunnel_up},
	{"down", tunnel_down},
	{"check", tunnel_check},
};

constexpr program_cli cli = {
	"s2s-tunnel",
	"usage: s2s-tunnel up|down|check IFACE\n"
	"       s2s-tunnel -h|--help|--version\n",
	"\n"
	"The site-to-site tunnel IFACE (wg1 on a router), from the stored\n"
	"configuration: the section IFACE and the peer sections of the package\n"
	"qn_s2s (/etc/config/qn_s2s, or qn_s2s in UCI_CONFIG_DIR when set).\n"
	"\n"
	"  up     check every stored value and the routes it asks for, then bring\n"
	"         IFACE up: create the WireGuard link when absent, set its key,\n"
	"         port, mark and peers, then its addresses, MTU and one route per\n"
	"         allowed IP.  On a running link only what differs changes.  A bad\n"
	"         value is named by its UCI path and nothing is applied; a failure\n"
	"         part way takes back what this run did.\n"
	"  down   take IFACE and the routes its up installed away; an absent link\n"
	"         is no failure, a link that is no WireGuard link is left alone\n"
	"  check  only read and check what up would apply, touching nothing\n"
	"\n"
	"Exit status: 0 done, 1 a bad stored value or a failure to apply,\n"
	"2 a bad command line.\n",
};

const command *find_command(const char *name)
{
	for (const command &c : commands) {
		if (std::strcmp(name, c.name) == 0)
			return &c;
	}
	return nullptr;
}

/* cli_go_on with *cmd the command to run, or the exit status of a command line
 * answered here (help, version, a refusal). */
int parse_args(int argc, char **argv, const command **cmd)
{
	if (int done = cli_info(cli, argc > 1 ? argv[1] : nullptr); done != cli_go_on)
		return done;
	if (argc < 2)
		return cli_refuse(cli, "no command given");
	*cmd = find_command(argv[1]);
	if (!*cmd)
		return cli_refuse(cli, "unknown command '%s'", argv[1]);
	if (argc < 3)
		return cli_refuse(cli, "%s needs an interface name", (*cmd)->name);
	if (argc > 3)
		return cli_refuse(cli, "too many arguments");
	if (!valid_ifname(argv[2]))
		return cli_refuse(cli, "bad interface name '%s'", argv[2]);
	return cli_go_on;
}

} // namespace

int main(int argc, char **argv)
{
	const command *cmd = nullptr;
	int status = parse_args(argc, argv, &cmd);
	return status == cli_go_on ? cmd->run(argv[2]) : status;
}
