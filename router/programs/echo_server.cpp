// The router's UDP echo server, which lets the far side of a tunnel test that
// it reaches this router on a port:
//
//   echo_server -p PORT [-f]
//
// Every datagram that arrives on PORT, over IPv4 or IPv6, is sent back to its
// sender unchanged.  -f serves in the background: the command returns once the
// port is bound, so a caller that waits for it learns of a port in use.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "decimal.h"

namespace {

constexpr int exit_usage = 2;

struct options {
	unsigned port;
	bool background;
	bool help;
};

struct sockets {
	int fd[2]; // IPv4, IPv6; -1 when that family is not available
};

constexpr const char usage_text[] = "usage: echo_server -p PORT [-f]\n"
				     "  -p PORT  UDP port to echo on, 1 to 65535\n"
				     "  -f       serve in the background\n";

int usage()
{
	std::fputs(usage_text, stderr);
	return exit_usage;
}

bool parse_port(const char *text, unsigned *port)
{
	unsigned long v;
	if (!parse_decimal(text, 1, 65535, &v))
		return false;
	*port = static_cast<unsigned>(v);
	return true;
}

bool parse_options(int argc, char **argv, options *o)
{
	bool have_port = false;
	o->background = false;
	o->help = false;
	int opt;
	static const option long_options[] = {{"help", no_argument, nullptr, 'h'}, {}};
	opterr = 0;
	while ((opt = getopt_long(argc, argv, "p:f", long_options, nullptr)) != -1) {
		switch (opt) {
		case 'h':
			o->help = true;
			return true;
		case 'p':
			if (!parse_port(optarg, &o->port))
				return false;
			have_port = true;
			break;
		case 'f':
			o->background = true;
			break;
		default:
			return false;
		}
	}
	return have_port && optind == argc;
}

// fd bound to a, or -1 with fd closed and errno kept from bind.
template <class Addr> int bind_or_close(int fd, const Addr &a)
{
	if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

int bind_v4(unsigned port)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_ANY);
	return bind_or_close(fd, a);
}

// IPv6 only on this socket, so that the IPv4 socket keeps the IPv4 side and
// the server still runs where IPv6 is switched off.
int bind_v6(unsigned port)
{
	int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	int one = 1;
	setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(static_cast<uint16_t>(port));
	a.sin6_addr = in6addr_any;
	return bind_or_close(fd, a);
}

void close_sockets(sockets *s)
{
	for (int &fd : s->fd) {
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
}

// IPv4 bound, and IPv6 bound too unless the kernel has no IPv6; a port in
// use in either family is an error.
bool open_sockets(unsigned port, sockets *s)
{
	s->fd[0] = bind_v4(port);
	int e4 = s->fd[0] < 0 ? errno : 0;
	s->fd[1] = bind_v6(port);
	int e6 = s->fd[1] < 0 ? errno : 0;
	bool v6_absent = e6 == EAFNOSUPPORT;
	if (s->fd[0] >= 0 && (s->fd[1] >= 0 || v6_absent))
		return true;
	std::fprintf(stderr, "echo_server: cannot bind UDP port %u: %s\n", port,
		     std::strerror(e4 ? e4 : e6));
	close_sockets(s);
	return false;
}

void echo_one(int fd)
{
	unsigned char buf[65536];
	sockaddr_storage from{};
	socklen_t fromlen = sizeof from;
	ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromlen);
	if (n >= 0)
		sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fromlen);
}

[[noreturn]] void serve(sockets *s)
{
	pollfd p[2];
	nfds_t n = 0;
	for (int fd : s->fd) {
		if (fd >= 0)
			p[n++] = pollfd{fd, POLLIN, 0};
	}
	for (;;) {
		if (poll(p, n, -1) < 0) {
			if (errno == EINTR)
				continue;
			std::perror("echo_server: poll");
			std::exit(1);
		}
		for (nfds_t i = 0; i < n; ++i) {
			if (p[i].revents & POLLIN)
				echo_one(p[i].fd);
		}
	}
}

// The caller (system() in a remote-call method) waits for this command: the
// child leaves its session and every inherited descriptor so that nothing
// of the caller stays tied to the server.
bool detach()
{
	pid_t pid = fork();
	if (pid < 0) {
		std::perror("echo_server: fork");
		return false;
	}
	if (pid > 0)
		std::_Exit(0);
	setsid();
	// Keep no directory busy; where that fails the old one is as good.
	if (chdir("/") != 0)
		errno = 0;
	int null = open("/dev/null", O_RDWR);
	if (null >= 0) {
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		if (null > 2)
			close(null);
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	options o{};
	if (!parse_options(argc, argv, &o))
		return usage();
	if (o.help) {
		std::fputs(usage_text, stdout);
		return 0;
	}
	sockets s{{-1, -1}};
	if (!open_sockets(o.port, &s))
		return 1;
	if (o.background && !detach()) {
		close_sockets(&s);
		return 1;
	}
	serve(&s);
}
