// The tunnel helper that the qn_s2s service script runs:
//
//   s2s-tunnel up IFACE      bring IFACE up from the stored qn_s2s configuration
//   s2s-tunnel down IFACE    take IFACE down (an absent link is fine)
//   s2s-tunnel check IFACE   only read and check the stored configuration
//                            (and the routes it asks for)
//
// "up" reads the section IFACE of the package qn_s2s and every section of
// type peer and checks every value, and the routes it would install against
// the routing table, first; only then does it touch the kernel: the
// WireGuard link (created when absent), its private key, listen port,
// firewall mark and peers through the module's own wg_* functions; then the
// addresses, the MTU, the link state and one route per allowed IP through
// iproute2.  On a running link only what differs changes: peers that stay
// keep their sessions.  A route that someone else installed is never
// replaced or removed, and an endpoint inside the tunnel's own prefixes
// gets a host route the way it went before.  A bad stored value is named
// with its UCI path and nothing is applied.  A failure while applying takes
// back the link this run created, or leaves an existing one down rather
// than half configured.
//
// Exit status: 0 done, 1 a bad stored value or a failure to apply, 2 usage.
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
#include "route_table.h"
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
	// -force goes on past a failing line (ip still fails in the end).
	const char *forced[] = {"ip", "-force", "-batch", "-", nullptr};
	const char *plain[] = {"ip", "-batch", "-", nullptr};
	auto argv = const_cast<char *const *>(force ? forced : plain);
	// The service may run with a PATH that lacks the sbin directories.
	execv("/usr/sbin/ip", argv);
	execv("/sbin/ip", argv);
	execvp("ip", argv);
	std::perror("s2s-tunnel: ip");
	_exit(127);
}

// Runs iproute2 on a batch of commands fed through a pipe: the lines carry
// only a checked interface name and values in canonical form, and no shell
// is involved.  ip stops at the first failing line unless forced on.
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
	// A batch that ip stops reading must not kill us with SIGPIPE.
	sigset_t pipe_set, old;
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
	fd_write_all(fds[1], batch); // a failed write means ip ended early; its status says why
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

// 1 when iface is a WireGuard link, 0 when it is not, -errno when the links
// cannot be listed.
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

// Creates iface unless it is there; *created says whether this run made it.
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
		// Not among the WireGuard links: someone else's interface, which
		// is neither reconfigured nor taken down here.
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

// What the last up installed is kept in RAM, as the link and the routes
// are: a power cut forgets all three together.  The directory is the
// router's run directory for our programs, made by root at boot.
constexpr const char state_dir[] = "/tmp/s2s";

std::string state_path(const char *iface) { return std::string(state_dir) + "/tunnel." + iface; }

// /tmp is everyone's: the directory is used only when it is root's own and
// no one else may write to it (sticky /tmp keeps others from renaming it
// away).  Without it there is neither lock nor state, and up and down
// refuse to run: a down that cannot read what the last up installed would
// leave its routes behind.
bool state_dir_ok()
{
	if (mkdir(state_dir, 0700) != 0 && errno != EEXIST)
		return false;
	struct stat st;
	if (lstat(state_dir, &st) != 0)
		return false;
	if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
		static bool said = false;
		if (!said)
			std::fprintf(stderr,
				     "s2s-tunnel: %s is not root's own directory (a link, another user's, or open to "
				     "others); refusing to run without its lock and state\n",
				     state_dir);
		said = true;
		return false;
	}
	return true;
}

tunnel_state read_state(const char *iface)
{
	tunnel_state st;
	if (!state_dir_ok())
		return st;
	int fd = open(state_path(iface).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return st;
	std::string text;
	if (fd_read_rest(fd, text) == 0)
		st = tunnel_state_parse(text);
	close(fd);
	return st;
}

// Written beside and renamed over, so that a reader sees the old state or
// the new one.
void write_state(const char *iface, const tunnel_state &st)
{
	if (!state_dir_ok())
		return;
	std::string path = state_path(iface);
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
	if (state_dir_ok())
		unlink(state_path(iface).c_str());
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

// The peers, keys, port and mark: a new link gets the whole plan; a running
// one only what differs, so that the peers that stay keep their sessions.
bool apply_device(const char *iface, const tunnel_plan &pl, bool created, bool clear_port)
{
	int rc;
	if (created) {
		rc = wg_set_device(pl.dev);
	} else {
		wg_device_rec *have = nullptr;
		rc = wg_get_device(&have, iface);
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

// Deletes routes of the tunnel's; one that is gone already (its link went
// down, or lost its last address) is no failure.
void remove_routes(const std::string &batch)
{
	if (!batch.empty())
		run_ip_batch(batch, true);
}

// The tunnel's routes in the table now, among them any this run added.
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

// After a failure part way: every route of the tunnel that the last run or
// this one may have installed goes, and so does the link this run made; an
// earlier link is left down rather than half configured.
void take_back(const char *iface, bool created, const tunnel_state &old, const std::vector<std::string> &want)
{
	std::vector<std::string> ours;
	if (!routes_now(iface, old, want, &ours)) {
		// Deletes name the tunnel's protocol: they cannot hit another's route.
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

// The link's addresses, MTU and state, then its routes.  A link change can
// take routes through the link with it, so the table is asked again before
// the tunnel's routes are brought to what is wanted.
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

// One up or down of a link at a time: two at once would each find the
// routes of the other in the way.  The lock goes with the process, however
// it ends; -1 when it cannot be had, and then nothing may be done.
int lock_link(const char *iface)
{
	if (!state_dir_ok())
		return -1;
	int fd = open((state_path(iface) + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	int rc = -1;
	while (fd >= 0 && (rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
	}
	if (fd >= 0 && rc != 0) {
		close(fd);
		fd = -1;
	}
	if (fd < 0)
		std::fprintf(stderr, "s2s-tunnel: cannot lock %s; nothing done\n", iface);
	return fd;
}

void unlock_link(int fd)
{
	if (fd >= 0)
		close(fd);
}

// The stored configuration read, and the routes it asks for checked
// against the routing table: what up would apply.
struct checked_plan {
	tunnel_plan pl;
	tunnel_state old;		 // what the last up left
	std::vector<std::string> ours;	 // the tunnel's routes in the table now
	std::vector<std::string> want;	 // the routes it must have
};

bool check_routes(const char *iface, checked_plan *c)
{
	std::vector<route_rec> table;
	if (!read_table(&table))
		return false;
	c->old = read_state(iface);
	c->ours = tunnel_routes_now(iface, table, c->old);
	return tunnel_wanted_routes(iface, c->pl, table, c->ours, &c->want);
}

int tunnel_up(const char *iface)
{
	checked_plan c;
	int lock = -1;
	bool created = false;
	bool ok = read_plan(iface, &c.pl);
	if (ok) {
		lock = lock_link(iface);
		// Everything is checked before the kernel is touched.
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
	unlock_link(lock);
	return ok ? exit_ok : exit_fail;
}

// The kernel deletes a link by name whatever its kind, so the kind is
// checked first: another program's link of that name is left alone.  The
// routes the tunnel installed on other links (to its endpoints) go with it.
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
	int lock = lock_link(iface);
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
	unlock_link(lock);
	return ok ? exit_ok : exit_fail;
}

// What up would refuse, refused without touching anything.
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

constexpr const char usage_text[] = "usage: s2s-tunnel up|down|check IFACE\n";

int usage()
{
	std::fputs(usage_text, stderr);
	return exit_usage;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
		std::fputs(usage_text, stdout);
		return exit_ok;
	}
	if (argc != 3)
		return usage();
	const char *iface = argv[2];
	if (!valid_ifname(iface)) {
		std::fprintf(stderr, "s2s-tunnel: bad interface name '%s'\n", iface);
		return exit_usage;
	}
	for (const command &c : commands) {
		if (std::strcmp(argv[1], c.name) == 0)
			return c.run(iface);
	}
	return usage();
}
