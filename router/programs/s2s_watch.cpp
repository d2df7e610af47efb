// The endpoint watcher that the qn_s2s service runs beside a running tunnel:
//
//   s2s-watch IFACE
//
// A peer stored by host name (the far router's dynamic DNS name) is sent
// to the address the name had when the tunnel came up.  When the far
// router gets a new WAN address from its provider, its name follows but
// the tunnel does not.  Every check_interval seconds this reads the link's
// peers with wg_get_device; for each whose latest handshake is older than
// max_handshake_age it resolves the stored endpoint again and, when the
// name points elsewhere now, moves that peer's endpoint there with
// wg_set_device, changing nothing else.  The settings and the stored
// peers are read again each round.
//
// It ends by itself when the link is gone, and on SIGTERM (the service's
// stop).  Exit status: 0 the link went away, 1 the link is no WireGuard
// link or WireGuard is gone, 2 usage.  -h and --help say so, --version
// gives the version.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "endpoint_watch.h"
#include "program_cli.h"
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
	"(default 180) has its stored endpoint resolved again, and is moved there\n"
	"when the name points elsewhere now.  The settings and peers come from the\n"
	"package qn_s2s (/etc/config/qn_s2s, or in UCI_CONFIG_DIR when set) and are\n"
	"read again each round.  Runs until IFACE is gone or SIGTERM.\n"
	"\n"
	"Exit status: 0 the link went away, 1 it is no WireGuard link or WireGuard\n"
	"is gone, 2 a bad command line.\n",
};

void read_config(watch_settings *settings, std::vector<watched_peer> *peers)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx) {
		std::fputs("s2s-watch: out of memory; keeping the default settings this round\n", stderr);
		return;
	}
	watch_read_config(ctx, settings, peers);
	uci_free_context(ctx);
}

// The watcher outlives the service script that starts it; a descriptor it
// inherited (a lock the script holds, a pipe its caller reads) must not be
// kept open for as long.
void close_inherited()
{
	if (close_range(3, ~0U, 0) == 0)
		return;
	long max = sysconf(_SC_OPEN_MAX);
	for (long fd = 3; fd < max && fd < 65536; ++fd)
		close(static_cast<int>(fd));
}

void rest(unsigned seconds)
{
	while (seconds > 0)
		seconds = sleep(seconds);
}

constexpr int keep_watching = -1;

// One look at the link: keep_watching, or the exit status when there is no
// WireGuard link left to watch.
int check_once(const char *iface, const watch_settings &settings, const std::vector<watched_peer> &peers)
{
	wg_device_rec *dev = nullptr;
	int rc = wg_get_device(&dev, iface);
	if (rc == -ENODEV)
		return exit_ok;
	if (rc == -EOPNOTSUPP || rc == -EPROTONOSUPPORT || rc == -ENOENT) {
		std::fprintf(stderr, "s2s-watch: %s: not a WireGuard link\n", iface);
		return exit_fail;
	}
	if (rc < 0) {
		std::fprintf(stderr, "s2s-watch: %s: cannot read: %s; trying again later\n", iface, std::strerror(-rc));
		return keep_watching;
	}
	wg_device_rec *updates = watch_endpoint_updates(*dev, peers, settings, std::time(nullptr));
	wg_free_device(dev);
	if (updates) {
		rc = wg_set_device(updates);
		if (rc < 0)
			std::fprintf(stderr, "s2s-watch: %s: cannot set the endpoints: %s\n", iface, std::strerror(-rc));
		wg_free_device(updates);
	}
	return keep_watching;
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
	watch_settings settings;
	std::vector<watched_peer> peers;
	read_config(&settings, &peers);
	// The tunnel has just come up with freshly resolved endpoints; the first
	// look is one interval later.
	for (;;) {
		rest(settings.check_interval);
		settings = watch_settings{};
		peers.clear();
		read_config(&settings, &peers);
		int status = check_once(iface, settings, peers);
		if (status != keep_watching)
			return status;
	}
}
