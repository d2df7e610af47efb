/*
 * The echo server under a bounded flood from local clients: several sockets
 * of both families send datagrams of mixed sizes as fast as they can without
 * reading the echoes, some of them closing before the echo comes back.
 * Afterwards the server must still echo correctly, with the same memory and
 * the same descriptors as before the flood.
 *
 * And the server against forged senders: a datagram forged from one echo
 * server to another (or to itself) must not bounce for ever, forged senders
 * in numbers must not make it answer more than a bounded rate, and a prober
 * at a few datagrams a second must still get every answer.  Forging needs a
 * raw socket, so those tests skip without CAP_NET_RAW.
 *
 * And each ration on its own, from ordinary sockets bound to loopback
 * addresses of their own: one sender's burst, each sender's allowance its
 * own, and the byte ration against large datagrams from many senders.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <vector>

#include "proc_probe.h"
#include "udp_port.h"

namespace {

constexpr size_t max_datagram = 65507; /* the largest IPv4 UDP payload */
/* Mostly small and mid-sized datagrams, the odd maximal one; zero-length too. */
constexpr std::array<size_t, 12> flood_sizes = {0,    1,    17,   64,   512,  1280,
						 1472, 4096, 8192, 1,    16384, max_datagram};
constexpr int flood_datagrams = 200000;
constexpr int flood_sockets = 4; /* two IPv4, two IPv6 */
constexpr int reopen_every = 25000; /* clients that vanish before their echo */
constexpr long rss_slack_kib = 512;

int udp_socket(int family)
{
	int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd >= 0) {
		int big = 4 << 20;
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
	}
	return fd;
}

std::vector<unsigned char> payload(size_t size, unsigned nonce)
{
	std::vector<unsigned char> p(size);
	for (size_t i = 0; i < size; ++i)
		p[i] = static_cast<unsigned char>((i * 131 + nonce * 7 + (i >> 8)) & 0xff);
	if (size >= sizeof nonce)
		std::memcpy(p.data(), &nonce, sizeof nonce);
	return p;
}

/* Sends msg and waits for the identical datagram to come back, resending a
 * few times: after a flood the server's queue may still hold old datagrams,
 * and UDP may drop.  Replies that do not match are read and dropped. */
bool echoes(int family, uint16_t port, const std::vector<unsigned char> &msg)
{
	int fd = udp_socket(family);
	if (fd < 0)
		return false;
	peer_addr to = loopback(family, port);
	std::vector<unsigned char> buf(max_datagram + 1);
	bool ok = false;
	for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
		sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to.ss), to.len);
		pollfd p{fd, POLLIN, 0};
		while (!ok && poll(&p, 1, 200) == 1) {
			ssize_t n = recv(fd, buf.data(), buf.size(), 0);
			if (n < 0)
				break;
			/* An empty message has no data pointer to compare with. */
			ok = static_cast<size_t>(n) == msg.size() &&
			     (msg.empty() || std::memcmp(buf.data(), msg.data(), msg.size()) == 0);
		}
	}
	close(fd);
	return ok;
}

/* Killed on every way out of the test, failed assertions included. */
struct server {
	pid_t pid = -1;
	uint16_t port = 0;
	~server()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

bool start_server(server *s)
{
	s->port = free_udp_port();
	if (!s->port)
		return false;
	char port_text[8];
	std::snprintf(port_text, sizeof port_text, "%u", s->port);
	s->pid = fork();
	if (s->pid == 0) {
		/* Goes with the test even when a sanitizer ends it at once. */
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		execl(ECHO_SERVER_PATH, "echo_server", "-p", port_text, static_cast<char *>(nullptr));
		_exit(127);
	}
	if (s->pid < 0)
		return false;
	/* Serving once it echoes the first probe. */
	return echoes(AF_INET, s->port, payload(8, 1));
}

struct flood_figures {
	long sent = 0;
	long refused = 0; /* sendto refused by our own socket (buffer full) */
	long bytes = 0;
	long echoes_seen = 0; /* what the clients found queued when they closed */
	long rss_max_kib = 0;
};

void open_clients(std::array<int, flood_sockets> *fds)
{
	for (int i = 0; i < flood_sockets; ++i)
		(*fds)[i] = udp_socket(i % 2 ? AF_INET6 : AF_INET);
}

/* Counts the echoes still queued on each client, then closes it. */
long close_clients(std::array<int, flood_sockets> *fds)
{
	static unsigned char sink[max_datagram + 1];
	long seen = 0;
	for (int &fd : *fds) {
		if (fd < 0)
			continue;
		while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) >= 0)
			++seen;
		close(fd);
		fd = -1;
	}
	return seen;
}

flood_figures flood(const server &s)
{
	flood_figures f;
	std::array<int, flood_sockets> fds;
	open_clients(&fds);
	std::array<peer_addr, 2> to = {loopback(AF_INET, s.port), loopback(AF_INET6, s.port)};
	std::vector<unsigned char> data = payload(max_datagram, 99);
	for (int i = 0; i < flood_datagrams; ++i) {
		if (i && i % reopen_every == 0) {
			f.echoes_seen += close_clients(&fds);
			open_clients(&fds);
		}
		int k = i % flood_sockets;
		size_t size = flood_sizes[static_cast<size_t>(i) % flood_sizes.size()];
		const peer_addr &dst = to[k % 2];
		ssize_t n = sendto(fds[k], data.data(), size, 0,
				   reinterpret_cast<const sockaddr *>(&dst.ss), dst.len);
		if (n < 0) {
			++f.refused;
			/* Our own send buffer is full: give the loopback a moment. */
			pollfd p{fds[k], POLLOUT, 0};
			poll(&p, 1, 10);
		} else {
			++f.sent;
			f.bytes += n;
		}
		if (i % 10000 == 0)
			f.rss_max_kib = std::max(f.rss_max_kib, proc_rss_kib(s.pid));
	}
	f.echoes_seen += close_clients(&fds);
	f.rss_max_kib = std::max(f.rss_max_kib, proc_rss_kib(s.pid));
	return f;
}

/* Every size, over both families, with contents the flood never used. */
void expect_echoes_all_sizes(const server &s, unsigned nonce)
{
	for (int family : {AF_INET, AF_INET6}) {
		for (size_t size : flood_sizes) {
			EXPECT_TRUE(echoes(family, s.port, payload(size, nonce++)))
				<< (family == AF_INET ? "IPv4" : "IPv6") << " datagram of " << size
				<< " bytes";
		}
	}
}

TEST(EchoServerFlood, KeepsAnsweringInConstantMemoryAndDescriptors)
{
	server s;
	ASSERT_TRUE(start_server(&s)) << "echo_server did not start on a free port";
	/* Warm up: the largest datagram touches the whole receive buffer once. */
	expect_echoes_all_sizes(s, 1000);
	long rss_before = proc_rss_kib(s.pid);
	int fds_before = proc_fd_count(s.pid);
	ASSERT_GT(rss_before, 0);
	ASSERT_GT(fds_before, 0);

	flood_figures f = flood(s);

	ASSERT_GT(proc_rss_kib(s.pid), 0) << "echo_server died during the flood";
	expect_echoes_all_sizes(s, 2000);
	long rss_after = proc_rss_kib(s.pid);
	int fds_after = proc_fd_count(s.pid);
	std::printf("echo flood: %ld datagrams sent (%ld bytes), %ld refused by the client socket, "
		    "%ld echoes found queued, %d sockets, reopened every %d\n"
		    "echo flood: VmRSS before %ld KiB, max during %ld KiB, after %ld KiB; "
		    "descriptors before %d, after %d\n",
		    f.sent, f.bytes, f.refused, f.echoes_seen, flood_sockets, reopen_every, rss_before,
		    f.rss_max_kib, rss_after, fds_before, fds_after);
	EXPECT_GT(f.sent, flood_datagrams / 2);
	EXPECT_GT(f.echoes_seen, 0) << "the server echoed nothing during the flood";
	EXPECT_LE(f.rss_max_kib, rss_before + rss_slack_kib);
	EXPECT_LE(rss_after, rss_before + rss_slack_kib);
	EXPECT_EQ(fds_after, fds_before);
}

} // namespace

namespace {

/* Sends UDP datagrams with any IPv4 source address and port, the way a
 * forger on the WAN does. */
struct forger {
	int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
	~forger()
	{
		if (fd >= 0)
			close(fd);
	}
	bool send(uint32_t from_addr, uint16_t from_port, uint16_t to_port, size_t size) const
	{
		unsigned char packet[sizeof(iphdr) + sizeof(udphdr) + 1500] = {};
		size = std::min(size, sizeof packet - sizeof(iphdr) - sizeof(udphdr));
		auto *ip = reinterpret_cast<iphdr *>(packet);
		auto *udp = reinterpret_cast<udphdr *>(packet + sizeof *ip);
		size_t total = sizeof *ip + sizeof *udp + size;
		ip->version = 4;
		ip->ihl = sizeof *ip / 4;
		ip->ttl = 64;
		ip->protocol = IPPROTO_UDP;
		ip->tot_len = htons(static_cast<uint16_t>(total));
		ip->saddr = htonl(from_addr);
		ip->daddr = htonl(INADDR_LOOPBACK);
		udp->source = htons(from_port);
		udp->dest = htons(to_port);
		udp->len = htons(static_cast<uint16_t>(sizeof *udp + size));
		/* No checksum: IPv4 allows that, and the server must take it. */
		std::memset(packet + sizeof *ip + sizeof *udp, 'f', size);
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return sendto(fd, packet, total, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
		       static_cast<ssize_t>(total);
	}
};

/* Sees a copy of every IPv4 UDP datagram that loopback delivers, and counts
 * those that match. */
struct udp_watch {
	int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
	udp_watch()
	{
		int big = 8 << 20;
		if (fd >= 0)
			setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
	}
	~udp_watch()
	{
		if (fd >= 0)
			close(fd);
	}
	/* Datagrams seen within ms for which match(source port, destination port)
	 * holds. */
	template <class Match> long count(int ms, Match match) const
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		long seen = 0;
		unsigned char packet[2048];
		for (;;) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				end - std::chrono::steady_clock::now());
			if (left.count() <= 0)
				return seen;
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, static_cast<int>(left.count())) != 1)
				continue;
			ssize_t n = recv(fd, packet, sizeof packet, MSG_DONTWAIT);
			auto *ip = reinterpret_cast<const iphdr *>(packet);
			if (n < static_cast<ssize_t>(sizeof *ip) ||
			    n < static_cast<ssize_t>(ip->ihl * 4 + sizeof(udphdr)))
				continue;
			auto *udp = reinterpret_cast<const udphdr *>(packet + ip->ihl * 4);
			if (match(ntohs(udp->source), ntohs(udp->dest)))
				++seen;
		}
	}
	void drain() const
	{
		unsigned char packet[2048];
		while (recv(fd, packet, sizeof packet, MSG_DONTWAIT) >= 0) {
		}
	}
};

bool raw_sockets_allowed(const forger &f, const udp_watch &w)
{
	return f.fd >= 0 && w.fd >= 0;
}

struct loop_case {
	const char *name;
	bool two_servers; /* else one server, forged from its own port */
	int forged;       /* datagrams forged at once, each a loop of its own */
};

constexpr loop_case loop_cases[] = {
	{"two servers, one forged datagram", true, 1},
	{"two servers, twenty forged datagrams", true, 20},
	{"one server, forged from its own port", false, 1},
};

/* A loop ends by itself: two seconds after the forgery nothing more passes
 * between the ports, and the servers still answer. */
TEST(EchoServerForged, LoopsBetweenEchoServersEndWithinTwoSeconds)
{
	forger f;
	udp_watch w;
	if (!raw_sockets_allowed(f, w))
		GTEST_SKIP() << "no raw sockets here";
	for (const loop_case &c : loop_cases) {
		SCOPED_TRACE(c.name);
		server a, b;
		ASSERT_TRUE(start_server(&a));
		if (c.two_servers) {
			ASSERT_TRUE(start_server(&b));
		}
		uint16_t from = a.port, to = c.two_servers ? b.port : a.port;
		auto between = [&](uint16_t sport, uint16_t dport) {
			return (sport == from && dport == to) || (sport == to && dport == from);
		};
		w.drain();
		for (int i = 0; i < c.forged; ++i)
			ASSERT_TRUE(f.send(INADDR_LOOPBACK, from, to, 32));
		long early = w.count(2000, between);
		w.drain();
		long late = w.count(1000, between);
		std::printf("forged loop (%s): %ld datagrams in the first 2 s, %ld in the next second\n",
			    c.name, early, late);
		EXPECT_EQ(late, 0) << "the loop still runs two seconds after the forgery";
		EXPECT_TRUE(echoes(AF_INET, a.port, payload(64, 7)));
		if (c.two_servers) {
			EXPECT_TRUE(echoes(AF_INET, b.port, payload(64, 8)));
		}
	}
}

/* Forged senders by the thousand get the server's answers at a bounded rate
 * in total, never more bytes than they sent. */
TEST(EchoServerForged, ManySendersGetABoundedRateInTotal)
{
	forger f;
	udp_watch w;
	if (!raw_sockets_allowed(f, w))
		GTEST_SKIP() << "no raw sockets here";
	server s;
	ASSERT_TRUE(start_server(&s));
	constexpr int senders = 4000;
	constexpr size_t size = 1000;
	w.drain();
	auto start = std::chrono::steady_clock::now();
	long forged = 0;
	for (int i = 0; i < senders; ++i) {
		/* 127.1.0.0 upwards: loopback takes the whole 127/8. */
		uint32_t addr = (127u << 24) | (1u << 16) | static_cast<uint32_t>(i);
		forged += f.send(addr, static_cast<uint16_t>(40000 + i % 1000), s.port, size);
	}
	long answers = w.count(1500, [&](uint16_t sport, uint16_t) { return sport == s.port; });
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("forged senders: %ld datagrams from %d addresses, %ld answered in %.2f s\n", forged,
		    senders, answers, seconds);
	ASSERT_GT(forged, senders / 2);
	/* What the server allows in total: a burst of 100, then 100 a second. */
	EXPECT_LE(answers, 100 + static_cast<long>(100 * seconds) + 1);
	EXPECT_TRUE(echoes(AF_INET, s.port, payload(64, 9)));
}

/* A prober that sends five datagrams at once every second from one socket
 * gets an answer to each, without sending again. */
TEST(EchoServerForged, ProberAtFiveASecondGetsEveryAnswer)
{
	server s;
	ASSERT_TRUE(start_server(&s));
	int fd = udp_socket(AF_INET);
	ASSERT_GE(fd, 0);
	peer_addr to = loopback(AF_INET, s.port);
	unsigned char buf[64];
	int answered = 0, sent = 0;
	for (int round = 0; round < 3; ++round) {
		for (int i = 0; i < 5; ++i, ++sent) {
			std::vector<unsigned char> msg = payload(32, static_cast<unsigned>(sent));
			sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to.ss), to.len);
		}
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
		for (;;) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				end - std::chrono::steady_clock::now());
			pollfd p{fd, POLLIN, 0};
			if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
				break;
			if (recv(fd, buf, sizeof buf, 0) == 32)
				++answered;
		}
	}
	close(fd);
	EXPECT_EQ(answered, sent);
}

} // namespace

namespace {

/* The rations one at a time, from ordinary sockets: loopback takes the
 * whole of 127/8, so a socket bound to 127.0.x.y is a sender of its own.
 * The ration figures are the server's: 10 answers a sender with a burst of
 * 10, and in total 256 KiB a second with a burst of 512 KiB. */

/* A UDP socket sending from 127.0.hi.lo. */
int socket_from(uint8_t hi, uint8_t lo)
{
	int fd = udp_socket(AF_INET);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl((127u << 24) | (unsigned{hi} << 8) | lo);
	if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Answers of `size` bytes that arrive on fd within ms, counting each until
 * none comes for ms or `most` have come. */
int answers_within(int fd, size_t size, int ms, int most = INT_MAX)
{
	std::vector<unsigned char> buf(max_datagram + 1);
	int n = 0;
	pollfd p{fd, POLLIN, 0};
	while (n < most && poll(&p, 1, ms) == 1) {
		if (recv(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(size))
			++n;
	}
	return n;
}

int send_burst(int fd, uint16_t port, int count, size_t size)
{
	peer_addr to = loopback(AF_INET, port);
	std::vector<unsigned char> msg = payload(size, 5);
	int sent = 0;
	for (int i = 0; i < count; ++i)
		sent += sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to.ss), to.len) ==
			static_cast<ssize_t>(size);
	return sent;
}

/* One sender bursting thirty datagrams gets its own burst of ten answers
 * and what its rate adds while they are answered, far below what the totals
 * would allow, and a second sender is answered in full all the same. */
TEST(EchoServerRations, ASenderBurstingGetsItsOwnBurstAndOthersStillGetAnswers)
{
	server s;
	ASSERT_TRUE(start_server(&s));
	int loud = socket_from(9, 1), quiet = socket_from(9, 2);
	ASSERT_GE(loud, 0);
	ASSERT_GE(quiet, 0);
	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(send_burst(loud, s.port, 30, 32), 30);
	int loud_answers = answers_within(loud, 32, 300);
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	ASSERT_EQ(send_burst(quiet, s.port, 5, 32), 5);
	int quiet_answers = answers_within(quiet, 32, 300);
	close(loud);
	close(quiet);
	std::printf("one sender's ration: 30 sent, %d answered in %.2f s; the other sender: 5 sent, %d answered\n",
		    loud_answers, seconds, quiet_answers);
	EXPECT_GE(loud_answers, 10);
	EXPECT_LE(loud_answers, 10 + static_cast<int>(10 * seconds) + 1) << "a sender's burst is 10, then 10 a second";
	EXPECT_EQ(quiet_answers, 5);
}

/* Sixty senders in turn, each bursting ten datagrams once the one before
 * has its answers and a tenth of a second has passed, so that the datagram
 * total (100 a second) never holds one back: each gets all ten, as no
 * other sender spends its allowance, whoever sent a moment before.  Which
 * senders the server's table keeps side by side is drawn afresh by every
 * server, so a test must bring many: with sixty, each within a second of
 * nine others, some pair is all but certain to be placed together. */
TEST(EchoServerRations, EverySenderInTurnGetsItsWholeBurst)
{
	server s;
	ASSERT_TRUE(start_server(&s));
	constexpr int senders = 60, burst = 10;
	std::string short_answered;
	for (int i = 0; i < senders; ++i) {
		int fd = socket_from(11, static_cast<uint8_t>(i + 1));
		ASSERT_GE(fd, 0);
		ASSERT_EQ(send_burst(fd, s.port, burst, 32), burst);
		int answered = answers_within(fd, 32, 2000, burst);
		close(fd);
		if (answered < burst)
			short_answered += " 127.0.11." + std::to_string(i + 1) + " (" + std::to_string(answered) + ")";
		struct timespec pace = {0, 100 * 1000 * 1000};
		nanosleep(&pace, nullptr);
	}
	EXPECT_EQ(short_answered, "") << "senders answered fewer than " << burst << " times";
}

/* Forty senders, each sending one datagram of 60 KB in turn, a moment
 * apart: each is well within its own ration and the datagram total, so only
 * the byte ration holds them back.  What comes back, counted once the last
 * answer had time to arrive, is no more than the byte burst plus the byte
 * rate over the time taken (and one datagram for the rounding). */
TEST(EchoServerRations, LargeDatagramsFromManySendersGetNoMoreThanTheByteRation)
{
	server s;
	ASSERT_TRUE(start_server(&s));
	constexpr size_t size = 60 * 1024;
	constexpr int senders = 40;
	std::array<int, senders> fds;
	for (int i = 0; i < senders; ++i) {
		fds[i] = socket_from(10, static_cast<uint8_t>(i + 1));
		ASSERT_GE(fds[i], 0);
	}
	auto start = std::chrono::steady_clock::now();
	for (int fd : fds) {
		ASSERT_EQ(send_burst(fd, s.port, 1, size), 1);
		/* The pace only: the answer, if any, stays queued to be counted. */
		pollfd p{fd, POLLIN, 0};
		poll(&p, 1, 20);
	}
	int answered = 0;
	for (int fd : fds) {
		answered += answers_within(fd, size, answered ? 1 : 200);
		close(fd);
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	long answered_bytes = static_cast<long>(answered * size);
	std::printf("byte ration: %d senders sent %zu bytes each, %d answered (%ld bytes) in %.2f s\n", senders,
		    size, answered, answered_bytes, seconds);
	EXPECT_GT(answered, 0);
	EXPECT_LE(answered_bytes, 512 * 1024 + static_cast<long>(256 * 1024 * seconds) + static_cast<long>(size));
}

} // namespace
