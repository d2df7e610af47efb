// The echo server under a bounded flood from local clients: several sockets
// of both families send datagrams of mixed sizes as fast as they can without
// reading the echoes, some of them closing before the echo comes back.
// Afterwards the server must still echo correctly, with the same memory and
// the same descriptors as before the flood.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <cstdio>
#include <cstring>
#include <vector>

#include "proc_probe.h"
#include "../udp_port.h"

namespace {

constexpr size_t max_datagram = 65507; // the largest IPv4 UDP payload
// Mostly small and mid-sized datagrams, the odd maximal one; zero-length too.
constexpr std::array<size_t, 12> flood_sizes = {0,    1,    17,   64,   512,  1280,
						 1472, 4096, 8192, 1,    16384, max_datagram};
constexpr int flood_datagrams = 200000;
constexpr int flood_sockets = 4; // two IPv4, two IPv6
constexpr int reopen_every = 25000; // clients that vanish before their echo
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

// Sends msg and waits for the identical datagram to come back, resending a
// few times: after a flood the server's queue may still hold old datagrams,
// and UDP may drop.  Replies that do not match are read and dropped.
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
			// An empty message has no data pointer to compare with.
			ok = static_cast<size_t>(n) == msg.size() &&
			     (msg.empty() || std::memcmp(buf.data(), msg.data(), msg.size()) == 0);
		}
	}
	close(fd);
	return ok;
}

// Killed on every way out of the test, failed assertions included.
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
		// Goes with the test even when a sanitizer ends it at once.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		execl(ECHO_SERVER_PATH, "echo_server", "-p", port_text, static_cast<char *>(nullptr));
		_exit(127);
	}
	if (s->pid < 0)
		return false;
	// Serving once it echoes the first probe.
	return echoes(AF_INET, s->port, payload(8, 1));
}

struct flood_figures {
	long sent = 0;
	long refused = 0; // sendto refused by our own socket (buffer full)
	long bytes = 0;
	long echoes_seen = 0; // what the clients found queued when they closed
	long rss_max_kib = 0;
};

void open_clients(std::array<int, flood_sockets> *fds)
{
	for (int i = 0; i < flood_sockets; ++i)
		(*fds)[i] = udp_socket(i % 2 ? AF_INET6 : AF_INET);
}

// Counts the echoes still queued on each client, then closes it.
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
			// Our own send buffer is full: give the loopback a moment.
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

// Every size, over both families, with contents the flood never used.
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
	// Warm up: the largest datagram touches the whole receive buffer once.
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
