// The router's WireGuard status tool:
//
//   wg show IFACE   the interface's public key and port, and per peer its
//                   public key, endpoint, allowed IPs, latest handshake,
//                   transfer and keepalive
//   wg show         the same for every WireGuard interface
//
// Read from the kernel with wg_get_device.  Private and preshared keys are
// never printed.  The whole text is made before any of it is written, so a
// failure leaves standard output empty and says why on standard error.
//
// Exit status: 0 shown, 1 the interface cannot be read (among the causes a
// temporary one: an interface that another program kept changing while it
// was read, which a second try a moment later may not meet), 2 usage.  -h
// and --help say so, --version gives the version.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "program_cli.h"
#include "wg_format.h"

namespace {

enum exit_code { exit_ok = 0, exit_fail = 1, exit_usage = 2 };

constexpr program_cli cli = {
	"wg",
	"usage: wg show [IFACE]\n"
	"       wg -h|--help|--version\n",
	"\n"
	"  show IFACE  the WireGuard interface's public key and listening port, and\n"
	"              for each peer its public key, endpoint, allowed IPs, latest\n"
	"              handshake, transfer and keepalive, read from the kernel\n"
	"  show        the same for every WireGuard interface\n"
	"Private and preshared keys are never shown.\n"
	"\n"
	"Exit status: 0 shown, 1 an interface cannot be read, 2 a bad command line.\n",
};

const char *read_error(int rc)
{
	switch (-rc) {
	case ENODEV:
		return "no such WireGuard interface";
	case EOPNOTSUPP:
		return "not a WireGuard interface";
	case EPROTONOSUPPORT:
	case ENOENT:
		return "WireGuard is not available in this kernel";
	case EAGAIN:
		return "the interface kept changing while it was read; try again";
	default:
		return std::strerror(-rc);
	}
}

// Appends iface's status to out; false with a message on failure.
bool show_one(const char *iface, std::string *out)
{
	wg_device_rec *dev = nullptr;
	int rc = wg_get_device(&dev, iface);
	if (rc < 0) {
		std::fprintf(stderr, "wg: %s: %s\n", iface, read_error(rc));
		return false;
	}
	// The private key came with the rest; it goes no further than here.
	explicit_bzero(dev->private_key, sizeof dev->private_key);
	for (wg_peer_rec *p = dev->first_peer; p; p = p->next_peer)
		explicit_bzero(p->preshared_key, sizeof p->preshared_key);
	*out += wg_format_device(*dev, std::time(nullptr));
	wg_free_device(dev);
	return true;
}

bool show_all(std::string *out)
{
	char *names = wg_list_device_names();
	if (!names) {
		std::fprintf(stderr, "wg: cannot list the interfaces: %s\n", std::strerror(errno));
		return false;
	}
	bool ok = true;
	for (const char *n = names; *n && ok; n += std::strlen(n) + 1) {
		if (!out->empty())
			*out += "\n";
		ok = show_one(n, out);
	}
	std::free(names);
	return ok;
}

bool write_out(const std::string &text)
{
	if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
		std::perror("wg: write");
		return false;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (int done = cli_info(cli, argc > 1 ? argv[1] : nullptr); done != cli_go_on)
		return done;
	if (argc < 2)
		return cli_refuse(cli, "no command given");
	if (std::strcmp(argv[1], "show") != 0)
		return cli_refuse(cli, "unknown command '%s'", argv[1]);
	if (argc > 3)
		return cli_refuse(cli, "too many arguments");
	if (argc == 3) {
		size_t len = std::strlen(argv[2]);
		if (len == 0 || len >= sizeof(wg_device_rec::name))
			return cli_refuse(cli, "an interface name has 1 to 15 characters");
	}
	std::string out;
	if (argc == 3) {
		if (!show_one(argv[2], &out))
			return exit_fail;
	} else if (!show_all(&out)) {
		return exit_fail;
	}
	return write_out(out) ? exit_ok : exit_fail;
}
