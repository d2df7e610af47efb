// The tunnel helper that the qn_s2s service script runs:
//
//   s2s-tunnel up IFACE      bring IFACE up from the stored qn_s2s configuration
//   s2s-tunnel down IFACE    take IFACE down (an absent link is fine)
//   s2s-tunnel check IFACE   only read and check the stored configuration
//
// "up" reads the section IFACE of the package qn_s2s and every section of
// type peer and checks every value first; only then does it touch the
// kernel: the WireGuard link (created when absent), its private key, listen
// port, firewall mark and peers, replacing whatever the link had, through
// the module's own wg_* functions; then the addresses, the MTU, the link
// state and one route per allowed IP through iproute2.  A bad stored value
// is named with its UCI path and nothing is applied.  A failure while
// applying takes back the link this run created, or leaves an existing one
// down rather than half configured.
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
#include <sys/wait.h>
#include <unistd.h>

#include "fd_io.h"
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

[[noreturn]] void exec_ip()
{
	// The service may run with a PATH that lacks the sbin directories.
	execl("/usr/sbin/ip", "ip", "-batch", "-", static_cast<char *>(nullptr));
	execl("/sbin/ip", "ip", "-batch", "-", static_cast<char *>(nullptr));
	execlp("ip", "ip", "-batch", "-", static_cast<char *>(nullptr));
	std::perror("s2s-tunnel: ip");
	_exit(127);
}

// Runs iproute2 on a batch of commands fed through a pipe: the lines carry
// only a checked interface name and values in canonical form, and no shell
// is involved.  ip stops at the first failing line.
bool run_ip_batch(const std::string &batch)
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
		exec_ip();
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

int tunnel_up(const char *iface)
{
	tunnel_plan pl;
	bool created = false;
	if (!read_plan(iface, &pl) || !ensure_link(iface, &created)) {
		tunnel_release_plan(&pl);
		return exit_fail;
	}
	int rc = wg_set_device(pl.dev);
	tunnel_release_plan(&pl);
	bool ok = rc == 0;
	if (!ok)
		std::fprintf(stderr, "s2s-tunnel: cannot configure %s: %s\n", iface, std::strerror(-rc));
	if (ok && !run_ip_batch(tunnel_network_batch(iface, pl))) {
		std::fprintf(stderr, "s2s-tunnel: cannot set the addresses, MTU and routes of %s\n", iface);
		ok = false;
	}
	if (ok)
		return exit_ok;
	if (created)
		wg_del_device(iface);
	else
		run_ip_batch("link set dev " + std::string(iface) + " down\n");
	return exit_fail;
}

// The kernel deletes a link by name whatever its kind, so the kind is
// checked first: another program's link of that name is left alone.
int tunnel_down(const char *iface)
{
	int found = wireguard_link(iface);
	if (found < 0) {
		std::fprintf(stderr, "s2s-tunnel: cannot list the WireGuard links: %s\n", std::strerror(-found));
		return exit_fail;
	}
	if (!found) {
		if (if_nametoindex(iface) == 0)
			return exit_ok;
		std::fprintf(stderr, "s2s-tunnel: %s is not a WireGuard link; left alone\n", iface);
		return exit_fail;
	}
	int rc = wg_del_device(iface);
	if (rc == 0 || rc == -ENODEV)
		return exit_ok;
	std::fprintf(stderr, "s2s-tunnel: cannot delete %s: %s\n", iface, std::strerror(-rc));
	return exit_fail;
}

int tunnel_check(const char *iface)
{
	tunnel_plan pl;
	bool ok = read_plan(iface, &pl);
	tunnel_release_plan(&pl);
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
