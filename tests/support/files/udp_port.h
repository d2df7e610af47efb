/*
 * What the echo server tests share: a UDP port for the server, and the
 * loopback address of either family to send it datagrams.
 */
#ifndef TESTS_SUPPORT_UDP_PORT_H
#define TESTS_SUPPORT_UDP_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

/* A port free right now on every IPv4 address and, where the machine has
 * IPv6, on every IPv6 address too.  0 when none was found. */
inline uint16_t free_udp_port()
{
	for (int attempt = 0; attempt < 50; ++attempt) {
		int v4 = socket(AF_INET, SOCK_DGRAM, 0);
		if (v4 < 0)
			return 0;
		sockaddr_in a4{};
		a4.sin_family = AF_INET;
		a4.sin_addr.s_addr = htonl(INADDR_ANY);
		socklen_t len = sizeof a4;
		if (bind(v4, reinterpret_cast<sockaddr *>(&a4), sizeof a4) != 0 ||
		    getsockname(v4, reinterpret_cast<sockaddr *>(&a4), &len) != 0) {
			close(v4);
			continue;
		}
		uint16_t port = ntohs(a4.sin_port);
		int v6 = socket(AF_INET6, SOCK_DGRAM, 0);
		bool ok = v6 < 0;
		if (v6 >= 0) {
			int one = 1;
			setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
			sockaddr_in6 a6{};
			a6.sin6_family = AF_INET6;
			a6.sin6_port = htons(port);
			ok = bind(v6, reinterpret_cast<sockaddr *>(&a6), sizeof a6) == 0;
			close(v6);
		}
		close(v4);
		if (ok)
			return port;
	}
	return 0;
}

struct peer_addr {
	sockaddr_storage ss;
	socklen_t len;
};

/* The loopback address of family (AF_INET or AF_INET6) with port. */
inline peer_addr loopback(int family, uint16_t port)
{
	peer_addr a{};
	if (family == AF_INET) {
		auto *s = reinterpret_cast<sockaddr_in *>(&a.ss);
		s->sin_family = AF_INET;
		s->sin_port = htons(port);
		s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.len = sizeof *s;
	} else {
		auto *s = reinterpret_cast<sockaddr_in6 *>(&a.ss);
		s->sin6_family = AF_INET6;
		s->sin6_port = htons(port);
		s->sin6_addr = in6addr_loopback;
		a.len = sizeof *s;
	}
	return a;
}

#endif
