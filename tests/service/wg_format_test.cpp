/*
 * The status text of "wg show": what it holds, and that a private or
 * preshared key never appears in it, not even when the tree carries them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "sample_tree.h"
#include "wg_format.h"

namespace {

using sample_tree::fill_key;

std::string key_text(const wg_key_bytes key)
{
	wg_key_text t;
	wg_key_to_base64(t, key);
	return t;
}

TEST(WgFormat, DeviceWithPeersShowsStatusButNoSecret)
{
	wg_device_rec dev{};
	std::strcpy(dev.name, "wg1");
	dev.flags = DEV_HAS_PUBLIC_KEY | DEV_HAS_PRIVATE_KEY;
	fill_key(dev.public_key, 1);
	fill_key(dev.private_key, 2);
	dev.listen_port = 51820;
	dev.fwmark = 0x42;

	wg_allowed_ip_rec a2{};
	a2.family = AF_INET6;
	inet_pton(AF_INET6, "fd00:10::", &a2.ip6);
	a2.cidr = 48;
	wg_allowed_ip_rec a1{};
	a1.family = AF_INET;
	inet_pton(AF_INET, "192.168.2.0", &a1.ip4);
	a1.cidr = 24;
	a1.next_allowed_ip = &a2;

	wg_peer_rec p2{};
	p2.flags = PEER_HAS_PUBLIC_KEY;
	fill_key(p2.public_key, 5);
	wg_peer_rec p1{};
	p1.flags = PEER_HAS_PUBLIC_KEY | PEER_HAS_PRESHARED_KEY;
	fill_key(p1.public_key, 3);
	fill_key(p1.preshared_key, 4);
	p1.endpoint.addr6.sin6_family = AF_INET6;
	p1.endpoint.addr6.sin6_port = htons(51821);
	inet_pton(AF_INET6, "2001:db8::2", &p1.endpoint.addr6.sin6_addr);
	p1.last_handshake_time.tv_sec = 1000 - 65;
	p1.rx_bytes = 1536;
	p1.tx_bytes = 100;
	p1.keepalive_interval = 25;
	p1.first_allowed_ip = &a1;
	p1.last_allowed_ip = &a2;
	p1.next_peer = &p2;
	dev.first_peer = &p1;
	dev.last_peer = &p2;

	std::string text = wg_format_device(dev, 1000);
	EXPECT_EQ(text, "interface: wg1\n"
			"  public key: " +
				key_text(dev.public_key) +
				"\n"
				"  private key: (hidden)\n"
				"  listening port: 51820\n"
				"  fwmark: 0x42\n"
				"\n"
				"peer: " +
				key_text(p1.public_key) +
				"\n"
				"  preshared key: (hidden)\n"
				"  endpoint: [2001:db8::2]:51821\n"
				"  allowed ips: 192.168.2.0/24, fd00:10::/48\n"
				"  latest handshake: 1 minute, 5 seconds ago\n"
				"  transfer: 1.50 KiB received, 100 B sent\n"
				"  persistent keepalive: every 25 seconds\n"
				"\n"
				"peer: " +
				key_text(p2.public_key) +
				"\n"
				"  allowed ips: (none)\n");
	EXPECT_EQ(text.find(key_text(dev.private_key)), std::string::npos);
	EXPECT_EQ(text.find(key_text(p1.preshared_key)), std::string::npos);
}

TEST(WgFormat, Pieces)
{
	struct {
		uint64_t seconds;
		const char *text;
	} durations[] = {{0, "0 seconds"},
			 {1, "1 second"},
			 {59, "59 seconds"},
			 {60, "1 minute"},
			 {3601, "1 hour, 1 second"},
			 {2 * 86400 + 3 * 3600, "2 days, 3 hours"},
			 {365ULL * 86400, "1 year"}};
	for (const auto &d : durations)
		EXPECT_EQ(wg_format_duration(d.seconds), d.text) << d.seconds;

	struct {
		uint64_t bytes;
		const char *text;
	} sizes[] = {{0, "0 B"},
		     {1023, "1023 B"},
		     {1024, "1.00 KiB"},
		     {5ULL << 20, "5.00 MiB"},
		     {UINT64_MAX, "16.00 EiB"}};
	for (const auto &s : sizes)
		EXPECT_EQ(wg_format_bytes(s.bytes), s.text) << s.bytes;

	wg_endpoint_rec ep{};
	EXPECT_EQ(wg_format_endpoint(ep), "");
	ep.addr4.sin_family = AF_INET;
	ep.addr4.sin_port = htons(1);
	inet_pton(AF_INET, "203.0.113.1", &ep.addr4.sin_addr);
	EXPECT_EQ(wg_format_endpoint(ep), "203.0.113.1:1");
	ep = wg_endpoint_rec{};
	ep.addr.sa_family = AF_UNIX;
	EXPECT_EQ(wg_format_endpoint(ep), "");
}

TEST(WgFormat, HandshakeInTheFutureOrNever)
{
	wg_device_rec dev{};
	std::strcpy(dev.name, "wg1");
	wg_peer_rec p{};
	dev.first_peer = dev.last_peer = &p;
	std::string never = wg_format_device(dev, 1000);
	EXPECT_EQ(never.find("handshake"), std::string::npos);
	EXPECT_EQ(never.find("transfer"), std::string::npos);
	/* past 2038, where a 32-bit time_t has wrapped */
	p.last_handshake_time.tv_sec = (int64_t{1} << 31) + 100;
	EXPECT_NE(wg_format_device(dev, (int64_t{1} << 31) + 165).find("latest handshake: 1 minute, 5 seconds ago\n"),
		  std::string::npos);
	p.last_handshake_time.tv_sec = 2000; /* a clock set back */
	EXPECT_NE(wg_format_device(dev, 1000).find("latest handshake: now\n"), std::string::npos);
}

} // namespace
