/*
 * The router's UDP echo server, which lets the far side of a tunnel test that
 * it reaches this router on a port:
 *
 *   echo_server -p PORT [-f]
 *   echo_server -h|--help|--version
 *
 * Every datagram that arrives on PORT, over IPv4 or IPv6, is sent back to its
 * sender unchanged.  -f serves in the background: the command returns once the
 * port is bound, so a caller that waits for it learns of a port in use.
 *
 * The WAN side is hostile, and its sender addresses can be forged: a datagram
 * forged from another echo server would bounce between the two for ever, and
 * forged sources would turn the router into a reflector.  So answers are
 * rationed, per sender address and in total (see answer_budget below).  An
 * answer is never larger than its request.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "decimal.h"
#include "fd_io.h"
#include "program_cli.h"

namespace {

struct options {
	unsigned port;
	bool background;
};

struct sockets {
	int fd[2]; /* IPv4, IPv6; -1 when that family is not available */
};

constexpr program_cli cli = {
	"echo_server",
	"usage: echo_server -p PORT [-f]\n"
	"       echo_server -h|--help|--version\n",
	"\n"
	"Sends every UDP datagram that arrives on PORT, over IPv4 or IPv6, back to\n"
	"its sender unchanged, so that the far side of a tunnel can test that it\n"
	"reaches this router.  Answers are rationed per sender and in total, and\n"
	"never larger than the request.\n"
	"\n"
	"  -p PORT  the UDP port to echo on, 1 to 65535, in decimal digits\n"
	"  -f       serve in the background: return once the port is bound\n"
	"\n"
	"Exit status: 0 serving in the background, 1 the port cannot be bound,\n"
	"2 a bad command line.\n",
};

/* cli_go_on with *o filled, or the exit status of a command line answered here
 * (help, version, a refusal). */
int parse_options(int argc, char **argv, options *o)
{
	bool have_port = false;
	o->background = false;
	int opt;
	static const option long_options[] = {CLI_LONG_OPTIONS, {}};
	opterr = 0;
	while ((opt = getopt_long(argc, argv, ":p:fh", long_options, nullptr)) != -1) {
		unsigned long port = 0;
		switch (opt) {
		case cli_opt_help:
			return cli_help(cli);
		case cli_opt_version:
			return cli_version(cli);
		case 'p':
			if (!parse_decimal(optarg, 1, 65535, &port))
				return cli_refuse(cli, "bad port '%s': a port is 1 to 65535, in decimal digits", optarg);
			o->port = static_cast<unsigned>(port);
			have_port = true;
			break;
		case 'f':
			o->background = true;
			break;
		default:
			return cli_refuse_option(cli, opt, argv);
		}
	}
	if (optind < argc)
		return cli_refuse(cli, "unexpected argument '%s'", argv[optind]);
	if (!have_port)
		return cli_refuse(cli, "no port given (-p PORT)");
	return cli_go_on;
}

/* fd bound to a, or -1 with fd closed and errno kept from bind. */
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

/* IPv6 only on this socket, so that the IPv4 socket keeps the IPv4 side and
 * the server still runs where IPv6 is switched off. */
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

/* IPv4 bound, and IPv6 bound too unless the kernel has no IPv6; a port in
 * use in either family is an error. */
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

/*
 * Answer rationing, each ration a rate with a burst on top, kept as the time
 * at which its allowance is spent again (a virtual-scheduling bucket): a
 * ration allows an answer of cost c when spending c from now on stays
 * within the burst ahead of now.
 *
 * Per sender address: a prober sends a few datagrams a second and gets them
 * all; a loop between two echo servers answers at once, spends its
 * address's burst within milliseconds and has its next datagram dropped,
 * and one dropped datagram ends the loop, whatever the two ports.  In total:
 * datagrams and bytes, so that many forged senders together get no more.
 */
struct ration {
	uint64_t interval_ns; /* per unit of cost */
	uint64_t burst_ns;    /* how far ahead of now the allowance may be spent */
};

constexpr uint64_t ns_per_s = 1000000000;
constexpr ration per_sender{ns_per_s / 10, ns_per_s};             /* 10/s, burst 10 */
constexpr ration all_datagrams{ns_per_s / 100, ns_per_s};         /* 100/s, burst 100 */
constexpr ration all_bytes{ns_per_s / (256 * 1024), 2 * ns_per_s}; /* 256 KiB/s, burst 512 KiB */

/* When the allowance is spent after taking cost at now, or 0 when the
 * ration refuses it. */
uint64_t spend(const ration &r, uint64_t spent_until, uint64_t now, uint64_t cost)
{
	uint64_t from = spent_until > now ? spent_until : now;
	uint64_t until = from + r.interval_ns * cost;
	return until - now <= r.burst_ns ? until : 0;
}

/* Senders are kept in a small table of sets: a sender's address picks its set
 * through a keyed hash (so a forger cannot aim at one set), and a new sender
 * takes the way of its set whose allowance is the least spent.  Forged
 * senders can evict a real one, but never get past the totals. */
constexpr unsigned sender_sets = 64;
constexpr unsigned sender_ways = 4;

struct sender {
	unsigned char addr[16]; /* IPv4 as an IPv4-mapped IPv6 address */
	uint64_t spent_until;   /* 0: never seen */
};

struct answer_budget {
	sender senders[sender_sets][sender_ways];
	uint64_t datagrams_until;
	uint64_t bytes_until;
	uint64_t hash_key[2];
};

void sender_address(const sockaddr_storage &from, unsigned char out[16])
{
	std::memset(out, 0, 16);
	if (from.ss_family == AF_INET6) {
		std::memcpy(out, &reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr, 16);
		return;
	}
	out[10] = out[11] = 0xff;
	std::memcpy(out + 12, &reinterpret_cast<const sockaddr_in &>(from).sin_addr, 4);
}

uint64_t mix(uint64_t x)
{
	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdULL;
	x ^= x >> 33;
	x *= 0xc4ceb9fe1a85ec53ULL;
	return x ^ (x >> 33);
}

unsigned sender_set(const answer_budget &b, const unsigned char addr[16])
{
	uint64_t w[2];
	std::memcpy(w, addr, sizeof w);
	return static_cast<unsigned>(mix(mix(w[0] ^ b.hash_key[0]) ^ w[1] ^ b.hash_key[1]) % sender_sets);
}

sender *find_sender(answer_budget *b, const unsigned char addr[16])
{
	sender *set = b->senders[sender_set(*b, addr)];
	sender *least_spent = &set[0];
	for (unsigned i = 0; i < sender_ways; ++i) {
		if (set[i].spent_until && std::memcmp(set[i].addr, addr, 16) == 0)
			return &set[i];
		if (set[i].spent_until < least_spent->spent_until)
			least_spent = &set[i];
	}
	std::memcpy(least_spent->addr, addr, 16);
	least_spent->spent_until = 0;
	return least_spent;
}

void init_budget(answer_budget *b)
{
	std::memset(b, 0, sizeof *b);
	/* Without random bytes the sets are still correct, only predictable. */
	if (getrandom(b->hash_key, sizeof b->hash_key, GRND_NONBLOCK) != sizeof b->hash_key)
		b->hash_key[0] = static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ULL;
}

uint64_t now_ns()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	/* Never 0, which marks an allowance never spent. */
	return static_cast<uint64_t>(t.tv_sec) * ns_per_s + static_cast<uint64_t>(t.tv_nsec) + 1;
}

/* Whether an answer of size bytes to from fits every ration; when it does,
 * it is taken from all of them. */
bool take_answer(answer_budget *b, const sockaddr_storage &from, size_t size)
{
	uint64_t now = now_ns();
	unsigned char addr[16];
	sender_address(from, addr);
	sender *s = find_sender(b, addr);
	uint64_t one = spend(per_sender, s->spent_until, now, 1);
	uint64_t datagrams = spend(all_datagrams, b->datagrams_until, now, 1);
	uint64_t bytes = spend(all_bytes, b->bytes_until, now, size);
	if (!one || !datagrams || !bytes)
		return false;
	s->spent_until = one;
	b->datagrams_until = datagrams;
	b->bytes_until = bytes;
	return true;
}

void echo_one(int fd, answer_budget *b)
{
	unsigned char buf[65536];
	sockaddr_storage from{};
	socklen_t fromlen = sizeof from;
	ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromlen);
	if (n < 0 || !take_answer(b, from, static_cast<size_t>(n)))
		return;
	sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fromlen);
}

[[noreturn]] void serve(sockets *s)
{
	static answer_budget budget;
	init_budget(&budget);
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
				echo_one(p[i].fd, &budget);
		}
	}
}

/* The caller (system() in a remote-call method) waits for this command: the
 * child leaves its session and every inherited descriptor so that nothing
 * of the caller stays tied to the server. */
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
	/* Keep no directory busy; where that fails the old one is as good. */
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
	if (int done = parse_options(argc, argv, &o); done != cli_go_on)
		return done;
	/* In the background the server outlives its caller: it keeps none of
	 * the caller's descriptors but the standard three. */
	if (o.background)
		close_inherited();
	sockets s{{-1, -1}};
	if (!open_sockets(o.port, &s))
		return 1;
	if (o.background && !detach()) {
		close_sockets(&s);
		return 1;
	}
	serve(&s);
}
