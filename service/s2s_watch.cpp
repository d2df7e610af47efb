/*
 * The endpoint watcher that the qn_s2s service runs beside a running tunnel:
 *
 *   s2s-watch IFACE
 *
 * A peer stored by host name (the far router's dynamic DNS name) is sent
 * to the address the name had when the tunnel came up, or to none when the
 * name did not resolve then (a boot before the WAN and DNS are ready).
 * When the far router gets a new WAN address from its provider, its name
 * follows but the tunnel does not.  Every check_interval seconds, and at
 * once on SIGUSR1 (the service's reload when the WAN comes up), this reads
 * the link's peers with wg_get_device; for each whose latest handshake is
 * older than max_handshake_age (or that never had one) it resolves the
 * stored endpoint again and moves the peer to the name's next address the
 * tunnel may send to (the first when it sends to none of them), so that a
 * name with one live address among several is found.  While a peer has
 * no endpoint (its name has not answered anything the tunnel may send to),
 * it looks sooner: after 2, 4, 8 ... seconds, up to check_interval, so
 * that a name that answers late brings its peer up within seconds.  The
 * move is made with wg_set_device as an update only, changing nothing
 * else, under s2s-tunnel's lock of the link; the names are resolved
 * outside it.  The settings and the stored peers are read again each
 * round, in a child process: the package holds the tunnel's keys, which
 * the watcher itself never loads.
 *
 * It ends by itself when the link is gone, and on SIGTERM (the service's
 * stop).  A link that cannot be read is tried again at the next check.
 * Exit status: 0 the link went away, 1 the link is no WireGuard link or
 * WireGuard is gone, 2 usage.  -h and --help say so, --version gives the
 * version.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include "endpoint_watch.h"
#include "fd_io.h"
#include "program_cli.h"
#include "tunnel_lock.h"
#include "tunnel_plan.h"

namespace {

enum exit_code { exit_ok = 0, exit_fail = 1, exit_usage = 2 };

constexpr program_cli cli = {
	"s2s-watch",
	"usage: s2s-watch IFACE\n"
	"       s2s-watch -h|--help|--version\n",
	"\n"
	"Follows the host names of IFACE's stored peers to their new addresses:\n"
	"every qn_s2s.global.check_interval seconds (default 60), a peer whose\n"
	"latest handshake is older than qn_s2s.global.max_handshake_age seconds\n"
	"(default 180), or that never had one, has its stored endpoint resolved\n"
	"again and is moved to the name's next address the tunnel may send to.\n"
	"While a peer has no endpoint yet (its name has not answered an address\n"
	"the tunnel may send to), it looks after 2, 4, 8 ... seconds, up to the\n"
	"check interval.\n"
	"SIGUSR1 (the service's reload when the WAN comes up) checks at once.  The\n"
	"settings and peers come from the package qn_s2s (/etc/config/qn_s2s, or in\n"
	"UCI_CONFIG_DIR when set) and are read again each round.  Runs until IFACE\n"
	"is gone or SIGTERM.\n"
	"\n"
	"Exit status: 0 the link went away, 1 it is no WireGuard link or WireGuard\n"
	"is gone, 2 a bad command line.\n",
};

/* The child's half: the package read and handed over as text. */
[[noreturn]] void read_config_child(int out)
{
	watch_settings settings;
	std::vector<watched_peer> peers;
	std::vector<std::string> refused;
	uci_context *ctx = uci_alloc_context();
	if (!ctx)
		_exit(1);
	watch_read_config(ctx, &settings, &peers, &refused);
	uci_free_context(ctx);
	_exit(fd_write_all(out, watch_config_text(settings, peers, refused)) == 0 ? 0 : 1);
}

/* The settings and the stored peers, read by a child process so that the
 * package's keys never enter this one; the peers it does not watch are
 * said once.  On any failure the defaults and no peers, for this round. */
void read_config(watch_settings *settings, std::vector<watched_peer> *peers, std::vector<std::string> *refused_said)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		std::perror("s2s-watch: pipe");
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		read_config_child(fds[1]);
	}
	close(fds[1]);
	std::string text;
	bool ok = pid > 0 && fd_read_rest(fds[0], text) == 0;
	close(fds[0]);
	int status = 0;
	while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	std::vector<std::string> refused;
	ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && watch_config_parse(text, settings, peers, &refused);
	if (ok) {
		watch_say_refused(refused, refused_said);
		return;
	}
	std::fputs("s2s-watch: cannot read the stored configuration; trying again at the next check\n", stderr);
	*settings = watch_settings{};
	peers->clear();
}

/* SIGUSR1 is taken only here, never delivered: a wake-up that comes
 * while a round runs ends the next rest at once instead of being lost. */
void block_wake_up(sigset_t *set)
{
	sigemptyset(set);
	sigaddset(set, SIGUSR1);
	sigprocmask(SIG_BLOCK, set, nullptr);
}

/* Rests for the interval, or until the service wakes us (true). */
bool rest(const sigset_t &wake, unsigned seconds)
{
	timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += seconds;
	for (;;) {
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		timespec left = {until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
		if (left.tv_nsec < 0) {
			left.tv_sec -= 1;
			left.tv_nsec += 1000000000L;
		}
		if (left.tv_sec < 0)
			return false;
		if (sigtimedwait(&wake, nullptr, &left) >= 0)
			return true;
		if (errno == EAGAIN)
			return false;
	}
}

constexpr int keep_watching = -1;

/* keep_watching for a read that failed for a while (the kernel busy, an
 * interrupted dump tried too often, out of memory), else the exit status:
 * there is no WireGuard link left to watch. */
int read_failed(const char *iface, int rc)
{
	if (rc == -ENODEV)
		return exit_ok;
	if (rc == -EOPNOTSUPP || rc == -EPROTONOSUPPORT || rc == -ENOENT) {
		std::fprintf(stderr, "s2s-watch: %s: not a WireGuard link\n", iface);
		return exit_fail;
	}
	std::fprintf(stderr, "s2s-watch: %s: cannot read: %s; trying again at the next check\n", iface,
		     std::strerror(-rc));
	return keep_watching;
}

/* The router as the endpoint checks see it now. */
endpoint_checks router_now(const char *iface)
{
	endpoint_checks c;
	c.iface = iface;
	c.own = router_addresses();
	std::vector<addr_rec> addrs;
	if (unsigned index = if_nametoindex(iface); index && read_link_addresses(index, &addrs)) {
		for (const addr_rec &a : addrs) {
			ip_prefix p{};
			p.family = a.family;
			std::memcpy(p.addr, a.addr, sizeof p.addr);
			p.cidr = a.prefix_len;
			c.link_networks.push_back(network_of(p));
		}
	}
	if (!read_main_routes(&c.table))
		std::fprintf(stderr, "s2s-watch: %s: cannot read the routing table: %s\n", iface, std::strerror(errno));
	return c;
}

/* The moves, made under the link's lock on what the link has now: up may
 * have changed or removed a peer while the names were resolved. */
int move_peers(const char *iface, const watch_settings &settings, const std::vector<watched_peer> &peers,
	       const std::vector<name_answer> &answers, watch_notes *notes)
{
	int lock = tunnel_lock_link(iface);
	if (lock < 0)
		return keep_watching;
	wg_device_rec *dev = nullptr;
	int rc = wg_get_device(&dev, iface);
	if (rc < 0) {
		tunnel_unlock_link(lock);
		return read_failed(iface, rc);
	}
	const endpoint_checks checks = router_now(iface);
	wg_device_rec *updates =
		watch_endpoint_updates(*dev, peers, settings, std::time(nullptr), answers, checks, notes);
	wg_free_device(dev);
	if (updates) {
		rc = wg_set_device(updates);
		if (rc < 0)
			std::fprintf(stderr, "s2s-watch: %s: cannot set the endpoints: %s\n", iface, std::strerror(-rc));
		wg_free_device(updates);
	}
	tunnel_unlock_link(lock);
	return keep_watching;
}

/* One look at the link: keep_watching, or the exit status when there is no
 * WireGuard link left to watch. */
int check_once(const char *iface, const watch_settings &settings, const std::vector<watched_peer> &peers,
	       watch_notes *notes)
{
	wg_device_rec *dev = nullptr;
	int rc = wg_get_device(&dev, iface);
	if (rc < 0)
		return read_failed(iface, rc);
	const std::vector<std::string> due = watch_names_due(*dev, peers, settings, std::time(nullptr));
	wg_free_device(dev);
	if (due.empty())
		return keep_watching;
	std::vector<name_answer> answers;
	for (const std::string &name : due)
		answers.push_back(watch_resolve(name));
	return move_peers(iface, settings, peers, answers, notes);
}

/* Whether a peer of the link waits for its name; a link that cannot be
 * read now is looked at again at the next check. */
bool peers_waiting(const char *iface, const std::vector<watched_peer> &peers)
{
	wg_device_rec *dev = nullptr;
	if (wg_get_device(&dev, iface) != 0)
		return false;
	const bool waiting = watch_peers_waiting(*dev, peers);
	wg_free_device(dev);
	return waiting;
}

} // namespace

int main(int argc, char **argv)
{
	if (int done = cli_info(cli, argc > 1 ? argv[1] : nullptr); done != cli_go_on)
		return done;
	if (argc < 2)
		return cli_refuse(cli, "no interface given");
	if (argc > 2)
		return cli_refuse(cli, "too many arguments");
	const char *iface = argv[1];
	if (!valid_ifname(iface))
		return cli_refuse(cli, "bad interface name '%s'", iface);
	close_inherited();
	sigset_t wake;
	block_wake_up(&wake);
	watch_settings settings;
	std::vector<watched_peer> peers;
	watch_notes notes;
	watch_pace pace;
	std::vector<std::string> refused_said;
	read_config(&settings, &peers, &refused_said);
	/* The tunnel has just come up with freshly resolved endpoints; the first
	 * look is one interval later, or at the service's wake-up, or soon when
	 * a peer's name did not answer. */
	for (;;) {
		if (rest(wake, watch_next_rest(settings, peers_waiting(iface, peers), &pace)))
			pace = watch_pace{};
		settings = watch_settings{};
		peers.clear();
		read_config(&settings, &peers, &refused_said);
		int status = check_once(iface, settings, peers, &notes);
		if (status != keep_watching)
			return status;
	}
}
