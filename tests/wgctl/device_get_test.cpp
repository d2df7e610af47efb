/*
 * wg_get_device: the dump request, reading and joining the replies, the
 * attributes it refuses, its failures and the restart of interrupted dumps.
 */
#include "alloc_seam.h"
#include "sample_tree.h"
#include "peer_test.h"
#include "scripted_peer.h"
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <linux/genetlink.h>
#include <linux/wireguard.h>

namespace sp = scripted_peer;
namespace st = sample_tree;

namespace {

using st::tree;

// Tests script the kernel's replies first, then call wg_get_device and look at the tree, the
// requests it sent and the heap blocks it left.
class DeviceGet : public peer_test {};

/* One reply message of a dump, to be filled. */
sp::message dump_message()
{
	// NLM_F_MULTI marks one part of a longer reply; the reader goes on until the message made by
	// sp::done.
	sp::message m(sp::wireguard_family_id, NLM_F_MULTI);
	m.genl(WG_CMD_GET_DEVICE, WG_GENL_VERSION);
	return m;
}

// The family reply has to come first: the reader looks up the wireguard family id before it sends
// the dump request.
void reply_dump(const std::vector<sp::bytes> &datagrams)
{
	sp::reply_family();
	sp::reply_all(datagrams);
}

// Reads the device and hands the result to a tree, which releases it. The expected result is 0 or
// a negative errno.
tree read(const char *name = "wg0", int expected = 0)
{
	// Starts from a bogus non-null pointer, so a failing call has to store null itself for the
	// callers' nullptr checks to hold.
	wg_device_rec *dev = reinterpret_cast<wg_device_rec *>(0x1);
	EXPECT_EQ(wg_get_device(&dev, name), expected);
	return tree(dev);
}

// Follows the next links only, so that last_peer can be checked against the end of the walk.
std::vector<const wg_peer_rec *> peers_of(const wg_device_rec *dev)
{
	std::vector<const wg_peer_rec *> out;
	for (const wg_peer_rec *p = dev->first_peer; p; p = p->next_peer)
		out.push_back(p);
	return out;
}

// The same walk for a peer's allowed IPs; a peer without any gives an empty vector.
std::vector<const wg_allowed_ip_rec *> ips_of(const wg_peer_rec *peer)
{
	std::vector<const wg_allowed_ip_rec *> out;
	for (const wg_allowed_ip_rec *ip = peer->first_allowed_ip; ip; ip = ip->next_allowed_ip)
		out.push_back(ip);
	return out;
}

TEST_F(DeviceGet, DeviceWithoutPeers)
{
	wg_key_bytes priv, pub;
	st::fill_key(priv, 1);
	st::fill_key(pub, 2);
	reply_dump({sp::datagram({dump_message()
					  .put_u16(WGDEVICE_A_LISTEN_PORT, 51820)
					  .put_u32(WGDEVICE_A_FWMARK, 0x42)
					  .put_u32(WGDEVICE_A_IFINDEX, 9)
					  .put_strz(WGDEVICE_A_IFNAME, "wg0")
					  .put(WGDEVICE_A_PRIVATE_KEY, priv, 32)
					  .put(WGDEVICE_A_PUBLIC_KEY, pub, 32)
					  .data(),
				  sp::done(0)})});
	// A stale error, which a successful read has to clear to 0.
	errno = EBADF;
	tree dev = read();
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(errno, 0);

	// Request 0 is the family lookup, request 1 the dump.
	ASSERT_EQ(sp::requests().size(), 2u);
	const sp::bytes &req = sp::requests()[1];
	// The sequence number is the sender's choice, so it is copied from the request itself; all
	// other bytes must match exactly.
	EXPECT_EQ(req, sp::message(sp::wireguard_family_id, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, sp::seq_of(req))
			       .genl(WG_CMD_GET_DEVICE, WG_GENL_VERSION)
			       .put_strz(WGDEVICE_A_IFNAME, "wg0")
			       .data());

	EXPECT_STREQ(dev->name, "wg0");
	EXPECT_EQ(dev->ifindex, 9u);
	// The flags report the two keys only; port, fwmark and index arrive without a flag of their
	// own.
	EXPECT_EQ(dev->flags, unsigned{DEV_HAS_PRIVATE_KEY | DEV_HAS_PUBLIC_KEY});
	EXPECT_EQ(memcmp(dev->private_key, priv, 32), 0);
	EXPECT_EQ(memcmp(dev->public_key, pub, 32), 0);
	EXPECT_EQ(dev->listen_port, 51820);
	EXPECT_EQ(dev->fwmark, 0x42u);
	EXPECT_EQ(dev->first_peer, nullptr);
	EXPECT_EQ(dev->last_peer, nullptr);
}

/* What the reader must give back of a tree the kernel dumped. */
void expect_same_tree(const wg_device_rec *want, const wg_device_rec *got)
{
	EXPECT_STREQ(got->name, want->name);
	EXPECT_EQ(got->ifindex, want->ifindex);
	EXPECT_EQ(got->listen_port, want->listen_port);
	EXPECT_EQ(got->fwmark, want->fwmark);
	const auto wp = peers_of(want);
	const auto gp = peers_of(got);
	ASSERT_EQ(gp.size(), wp.size());
	// Needs at least one peer, since back() of an empty vector is undefined. It catches a tail
	// that still points at a part merged into another peer.
	EXPECT_EQ(got->last_peer, gp.back());
	for (size_t i = 0; i < wp.size(); ++i) {
		SCOPED_TRACE("peer " + std::to_string(i));
		const wg_peer_rec *w = wp[i];
		const wg_peer_rec *g = gp[i];
		const bool psk = !wg_key_is_zero(w->preshared_key);
		// The expected flags are worked out from the key bytes, not copied from want, whose flags
		// are not compared.
		EXPECT_EQ(g->flags, PEER_HAS_PUBLIC_KEY | (psk ? unsigned{PEER_HAS_PRESHARED_KEY} : 0u));
		EXPECT_EQ(memcmp(g->public_key, w->public_key, 32), 0);
		EXPECT_EQ(memcmp(g->preshared_key, w->preshared_key, 32), 0);
		// Compares the whole endpoint, so bytes the address family does not use must match as
		// well.
		EXPECT_EQ(memcmp(&g->endpoint, &w->endpoint, sizeof g->endpoint), 0);
		EXPECT_EQ(g->keepalive_interval, w->keepalive_interval);
		EXPECT_EQ(g->last_handshake_time.tv_sec, w->last_handshake_time.tv_sec);
		EXPECT_EQ(g->last_handshake_time.tv_nsec, w->last_handshake_time.tv_nsec);
		EXPECT_EQ(g->rx_bytes, w->rx_bytes);
		EXPECT_EQ(g->tx_bytes, w->tx_bytes);
		const auto wi = ips_of(w);
		const auto gi = ips_of(g);
		ASSERT_EQ(gi.size(), wi.size());
		// Without allowed IPs the tail must be null, not left over.
		EXPECT_EQ(g->last_allowed_ip, gi.empty() ? nullptr : gi.back());
		for (size_t j = 0; j < wi.size(); ++j) {
			EXPECT_EQ(gi[j]->family, wi[j]->family);
			EXPECT_EQ(gi[j]->cidr, wi[j]->cidr);
			// Only 4 bytes count for an IPv4 entry, all 16 for an IPv6 one.
			EXPECT_EQ(memcmp(&gi[j]->ip6, &wi[j]->ip6, wi[j]->family == AF_INET ? 4 : 16), 0) << j;
		}
	}
}

/* Counts the datagrams that carry the peer's key. */
size_t datagrams_with_key(const std::vector<sp::bytes> &dump, const wg_peer_rec *peer)
{
	// A peer too long for one message repeats its key in each part, so this tells over how many
	// datagrams it was spread. A datagram counts once, however often the key is in it.
	size_t n = 0;
	for (const sp::bytes &d : dump)
		if (std::search(d.begin(), d.end(), peer->public_key, peer->public_key + 32) != d.end())
			++n;
	return n;
}

TEST_F(DeviceGet, SplitDumpIsJoinedWithTrueTails)
{
	/* The long peer in the middle and at the end: its parts are joined and
	 * the device's tail follows the join. */
	for (const bool long_last : {false, true}) {
		SCOPED_TRACE(long_last ? "long peer last" : "long peer in the middle");
		sp::reset();
		tree want(st::make_device("wg-office", 30, 4));
		// The third peer stands for the middle, the tail for the end.
		wg_peer_rec *long_peer = long_last ? want->last_peer : want->first_peer->next_peer->next_peer;
		// 700 extra addresses push this one peer past the size of a single datagram.
		for (uint32_t k = 0; k < 700; ++k)
			st::add_ipv6(long_peer, 0x200000 + k, 112);
		// Above 2^32 (about 4.29 billion), so a counter cut to 32 bits would show.
		want->first_peer->rx_bytes = 1234567890123ull;
		want->first_peer->tx_bytes = 42;
		want->first_peer->last_handshake_time = {1700000000, 123456789};
		const auto dump = sp::device_dump(*want, wgctl_buffer_size());
		// Three parts mean at least one join onto a peer that was itself already joined, where a
		// stale tail would lose entries.
		ASSERT_GE(datagrams_with_key(dump, long_peer), 3u);
		reply_dump(dump);
		// 0 counts blocks without making any allocation fail.
		alloc_seam_begin(0);
		tree got = read("wg-office");
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(got->flags, unsigned{DEV_HAS_PRIVATE_KEY | DEV_HAS_PUBLIC_KEY});
		expect_same_tree(want.get(), got.get());
		// Released while counting still runs; otherwise the tree itself would show up as
		// outstanding.
		got.reset();
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
	}
}

// The same seed gives the same key, so tests can name peers by small numbers.
sp::bytes key(uint32_t seed)
{
	wg_key_bytes k;
	st::fill_key(k, seed);
	return sp::bytes(k, k + 32);
}

/* A peer element holding its key, then whatever `more` adds. */
sp::message &peer(sp::message &m, uint32_t seed, const std::function<void(sp::message &)> &more = {})
{
	// List elements use attribute type 0. end() closes just this element, so the caller can add
	// further peers and must close the list itself.
	m.begin(0).put(WGPEER_A_PUBLIC_KEY, key(seed).data(), 32);
	if (more)
		more(m);
	return m.end();
}

sp::message &allowed_ip(sp::message &m, uint16_t family, const void *addr, size_t len, uint8_t cidr)
{
	// A null addr leaves the address attribute out. Like peer(), this closes its own element but
	// not the list around it.
	m.begin(0).put_u16(WGALLOWEDIP_A_FAMILY, family);
	if (addr)
		m.put(WGALLOWEDIP_A_IPADDR, addr, len);
	return m.put_u8(WGALLOWEDIP_A_CIDR_MASK, cidr).end();
}

struct read_case {
	const char *name;
	std::function<void(sp::message &)> fill; /* attributes of one dump message */
	std::function<void(const wg_device_rec *)> check;
};

TEST_F(DeviceGet, AttributesAreTakenOnlyInTheirShape)
{
	const uint8_t v6addr[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	const uint8_t v4addr[4] = {10, 1, 2, 3};
	struct sockaddr_in6 ep6 = {};
	// Only the family is set, plus a port for IPv4: these cases are about sizes, not addresses.
	ep6.sin6_family = AF_INET6;
	struct sockaddr_in ep4 = {};
	ep4.sin_family = AF_INET;
	ep4.sin_port = htons(7);
	const wg_key_bytes zero = {};

	// A name of 20 characters keeps 15, as the sixteenth byte of the field holds the terminator.
	// Attributes of an unexpected width are passed over and do not fail the read.
	const read_case cases[] = {
		{"name of 16 or more characters is cut to 15",
		 [](sp::message &m) { m.put_strz(WGDEVICE_A_IFNAME, "abcdefghijklmnopqrst"); },
		 [](const wg_device_rec *d) { EXPECT_EQ(std::string(d->name, 16), std::string("abcdefghijklmno\0", 16)); }},
		{"name of 64 bytes or more is read too",
		 [](sp::message &m) { m.put_strz(WGDEVICE_A_IFNAME, std::string(80, 'n').c_str()); },
		 [](const wg_device_rec *d) { EXPECT_EQ(std::string(d->name, 16), std::string(15, 'n') + '\0'); }},
		{"wrong widths are skipped",
		 [](sp::message &m) {
			 // Each value is sent in another width than its field: the port in 4 bytes instead of
			 // 2, the index in 2 and the mark in 8 instead of 4.
			 m.put_u32(WGDEVICE_A_LISTEN_PORT, 5).put_u16(WGDEVICE_A_IFINDEX, 3).put_u64(WGDEVICE_A_FWMARK, 1);
			 const uint8_t long_key[33] = {1};
			 // 31 and 33 bytes miss the 32 of a key by one on either side.
			 m.put(WGDEVICE_A_PRIVATE_KEY, key(1).data(), 31).put(WGDEVICE_A_PUBLIC_KEY, long_key, 33);
			 const uint8_t wide[96] = {1};
			 // An empty name and values far wider than their fields, which must not be copied over
			 // neighbouring members.
			 m.put(WGDEVICE_A_IFNAME, wide, 0).put(WGDEVICE_A_IFINDEX, wide, 64).put(WGDEVICE_A_PUBLIC_KEY, wide, 96);
			 // Type 99 is unknown and has to be stepped over for the peer list behind it to be
			 // found.
			 m.put_u32(99, 1).begin(WGDEVICE_A_PEERS);
			 // The peer keeps a proper key, because a peer without one fails the whole read.
			 peer(m, 5, [](sp::message &p) {
				 p.put_u32(WGPEER_A_RX_BYTES, 1).put_u8(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 2);
				 // Half a preshared key, and a handshake time of 8 bytes where seconds and
				 // nanoseconds take 16.
				 p.put(WGPEER_A_PRESHARED_KEY, key(6).data(), 16).put_u64(WGPEER_A_LAST_HANDSHAKE_TIME, 1);
				 // Right in width but not kept: the 3 sent as peer flags must not show up in the
				 // record's own flags.
				 p.put_u32(WGPEER_A_PROTOCOL_VERSION, 1).put_u32(WGPEER_A_FLAGS, 3);
				 // An allowed IP with a family but no address and a 2-byte prefix length; the
				 // entry stays, with prefix length 0.
				 p.begin(WGPEER_A_ALLOWEDIPS).begin(0).put_u16(WGALLOWEDIP_A_FAMILY, AF_INET);
				 p.put_u16(WGALLOWEDIP_A_CIDR_MASK, 8).end().end();
			 });
			 m.end();
		 },
		 [](const wg_device_rec *d) {
			 EXPECT_EQ(d->listen_port, 0);
			 EXPECT_EQ(d->ifindex, 0u);
			 EXPECT_EQ(d->fwmark, 0u);
			 EXPECT_EQ(d->flags, 0u);
			 ASSERT_NE(d->first_peer, nullptr);
			 const wg_peer_rec *p = d->first_peer;
			 EXPECT_EQ(p->flags, unsigned{PEER_HAS_PUBLIC_KEY});
			 EXPECT_EQ(p->rx_bytes, 0u);
			 EXPECT_EQ(p->keepalive_interval, 0);
			 EXPECT_EQ(p->last_handshake_time.tv_sec, 0);
			 EXPECT_TRUE(wg_key_is_zero(p->preshared_key));
			 EXPECT_EQ(d->name[0], '\0');
			 ASSERT_NE(p->first_allowed_ip, nullptr);
			 EXPECT_EQ(p->first_allowed_ip->cidr, 0) << "a 2-byte prefix length is skipped";
		 }},
		{"all-zero preshared key is kept without its flag",
		 [&](sp::message &m) {
			 m.begin(WGDEVICE_A_PEERS);
			 peer(m, 5, [&](sp::message &p) { p.put(WGPEER_A_PRESHARED_KEY, zero, 32); });
			 // A second peer with a preshared key from a seed shows the flag being set in the same
			 // message.
			 peer(m, 6, [](sp::message &p) { p.put(WGPEER_A_PRESHARED_KEY, key(7).data(), 32); });
			 m.end();
		 },
		 [](const wg_device_rec *d) {
			 ASSERT_NE(d->first_peer, nullptr);
			 EXPECT_EQ(d->first_peer->flags, unsigned{PEER_HAS_PUBLIC_KEY});
			 EXPECT_EQ(d->last_peer->flags, unsigned{PEER_HAS_PUBLIC_KEY | PEER_HAS_PRESHARED_KEY});
			 EXPECT_EQ(sp::bytes(d->last_peer->preshared_key, d->last_peer->preshared_key + 32), key(7));
		 }},
		{"endpoint sizes must match the family",
		 [&](sp::message &m) {
			 m.begin(WGDEVICE_A_PEERS);
			 // An IPv6 family in 16 bytes, the size of an IPv4 socket address; IPv6 needs 28.
			 peer(m, 1, [&](sp::message &p) { p.put(WGPEER_A_ENDPOINT, &ep6, 16); });
			 peer(m, 2, [&](sp::message &p) {
				 // The opposite mismatch: 28 bytes that claim to be IPv4.
				 struct sockaddr_in6 as4 = ep6;
				 as4.sin6_family = AF_INET;
				 p.put(WGPEER_A_ENDPOINT, &as4, 28);
			 });
			 // Shorter than either address, though long enough to hold the family.
			 peer(m, 3, [&](sp::message &p) { p.put(WGPEER_A_ENDPOINT, &ep4, 8); });
			 peer(m, 4, [&](sp::message &p) { p.put(WGPEER_A_ENDPOINT, &ep4, 16); });
			 peer(m, 5, [&](sp::message &p) { p.put(WGPEER_A_ENDPOINT, &ep6, 28); });
			 m.end();
		 },
		 [](const wg_device_rec *d) {
			 const auto p = peers_of(d);
			 ASSERT_EQ(p.size(), 5u);
			 // A bad endpoint costs only the endpoint; the peer itself stays in the list.
			 for (int i = 0; i < 3; ++i)
				 EXPECT_EQ(p[i]->endpoint.addr.sa_family, AF_UNSPEC) << i;
			 EXPECT_EQ(p[3]->endpoint.addr4.sin_family, AF_INET);
			 EXPECT_EQ(p[3]->endpoint.addr4.sin_port, htons(7));
			 EXPECT_EQ(p[4]->endpoint.addr6.sin6_family, AF_INET6);
		 }},
		{"4-byte address under AF_INET6 lands in ip4, checked by the family",
		 [&](sp::message &m) {
			 m.begin(WGDEVICE_A_PEERS);
			 peer(m, 1, [&](sp::message &p) {
				 p.begin(WGPEER_A_ALLOWEDIPS);
				 // The length of the address decides where it is stored, the family which prefix
				 // limit holds: 100 is accepted here because AF_INET6 allows up to 128, while
				 // AF_INET would stop at 32.
				 allowed_ip(p, AF_INET6, v4addr, 4, 100);
				 allowed_ip(p, AF_INET, v6addr, 16, 32);
				 allowed_ip(p, AF_INET6, v6addr, 8, 128);
				 p.end();
			 });
			 m.end();
		 },
		 [&](const wg_device_rec *d) {
			 ASSERT_NE(d->first_peer, nullptr);
			 const auto ips = ips_of(d->first_peer);
			 ASSERT_EQ(ips.size(), 3u);
			 EXPECT_EQ(ips[0]->family, AF_INET6);
			 EXPECT_EQ(ips[0]->cidr, 100);
			 EXPECT_EQ(memcmp(&ips[0]->ip4, v4addr, 4), 0);
			 EXPECT_EQ(memcmp(&ips[1]->ip6, v6addr, 16), 0);
			 EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&ips[2]->ip6)) << "an 8-byte address is skipped";
			 EXPECT_EQ(d->first_peer->last_allowed_ip, ips[2]);
		 }},
		{"only neighbours are joined",
		 [](sp::message &m) {
			 m.begin(WGDEVICE_A_PEERS);
			 peer(m, 1);
			 peer(m, 2);
			 peer(m, 1);
			 m.end();
		 },
		 [](const wg_device_rec *d) { EXPECT_EQ(peers_of(d).size(), 3u); }},
	};
	for (const read_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Drops the script and the requests of the previous case.
		sp::reset();
		sp::message m = dump_message();
		c.fill(m);
		reply_dump({sp::datagram({m.data(), sp::done(0)})});
		tree dev = read();
		ASSERT_NE(dev, nullptr);
		c.check(dev.get());
	}
}

TEST_F(DeviceGet, LaterMessagesAddPeersAndOverwriteDeviceValues)
{
	// The two messages travel in separate datagrams, so the tree has to grow across receives. The
	// port goes from 1 to 2, while peers with different keys are appended.
	sp::message first = dump_message();
	first.put_u16(WGDEVICE_A_LISTEN_PORT, 1).put_strz(WGDEVICE_A_IFNAME, "wg0").begin(WGDEVICE_A_PEERS);
	peer(first, 1).end();
	sp::message second = dump_message();
	second.put_u16(WGDEVICE_A_LISTEN_PORT, 2).begin(WGDEVICE_A_PEERS);
	peer(second, 2).end();
	reply_dump({first.data(), sp::datagram({second.data(), sp::done(0)})});
	tree dev = read();
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->listen_port, 2);
	const auto p = peers_of(dev.get());
	ASSERT_EQ(p.size(), 2u);
	EXPECT_EQ(sp::bytes(p[1]->public_key, p[1]->public_key + 32), key(2));
	EXPECT_EQ(dev->last_peer, p[1]);
}

/* A first message that reads fine, so a failure has a partial tree to drop. */
sp::bytes good_start()
{
	sp::message m = dump_message();
	m.put_strz(WGDEVICE_A_IFNAME, "wg0").begin(WGDEVICE_A_PEERS);
	// The allowed IP adds a third level, so dropping the tree has to free device, peer and
	// address.
	peer(m, 1, [](sp::message &p) {
		const uint8_t a[4] = {10, 0, 0, 1};
		p.begin(WGPEER_A_ALLOWEDIPS);
		allowed_ip(p, AF_INET, a, 4, 32);
		p.end();
	});
	return m.end().data();
}

sp::bytes with_peer(const std::function<void(sp::message &)> &fill)
{
	// Adds no key by itself, unlike peer(), so a case can leave it out or send a short one.
	sp::message m = dump_message();
	m.begin(WGDEVICE_A_PEERS).begin(0);
	fill(m);
	return m.end().end().data();
}

sp::bytes with_allowed_ip(uint16_t family, size_t addr_len, uint8_t cidr)
{
	// Key 2 differs from the key 1 of good_start(), so this is a new peer and not the continuation
	// of that one. The address stays zero, as the cases vary only family and prefix length.
	return with_peer([=](sp::message &p) {
		const uint8_t a[16] = {};
		p.put(WGPEER_A_PUBLIC_KEY, key(2).data(), 32).begin(WGPEER_A_ALLOWEDIPS);
		allowed_ip(p, family, a, addr_len, cidr);
		p.end();
	});
}

void after_good_start(const sp::bytes &bad)
{
	// Two datagrams, so the good part is already read into a tree when the bad one arrives.
	sp::reply_family();
	sp::reply(good_start());
	sp::reply(sp::datagram({bad, sp::done(0)}));
}

TEST_F(DeviceGet, FailuresLeaveNothingAllocated)
{
	// Each err is positive: the call must return its negative and leave it in errno. The prefix
	// cases sit one past the limit, 33 and 129. The send case fails the second sendto, the dump
	// request, as the first one carries the lookup.
	const failure_case cases[] = {
		{"peer without a public key",
		 [] { after_good_start(with_peer([](sp::message &p) { p.put_u64(WGPEER_A_RX_BYTES, 1); })); }, ENXIO},
		{"peer with a short public key",
		 [] { after_good_start(with_peer([](sp::message &p) { p.put(WGPEER_A_PUBLIC_KEY, key(3).data(), 31); })); },
		 ENXIO},
		{"allowed IP of no family", [] { after_good_start(with_allowed_ip(AF_UNSPEC, 4, 0)); }, EAFNOSUPPORT},
		{"IPv4 prefix 33", [] { after_good_start(with_allowed_ip(AF_INET, 4, 33)); }, EAFNOSUPPORT},
		{"IPv6 prefix 129", [] { after_good_start(with_allowed_ip(AF_INET6, 16, 129)); }, EAFNOSUPPORT},
		{"unknown interface at the dump's end",
		 [] {
			 // Here the closing message itself carries the error, with no device message before
			 // it.
			 sp::reply_family();
			 sp::reply(sp::done(-ENODEV));
		 },
		 ENODEV},
		{"error acknowledgement mid-dump",
		 [] {
			 sp::reply_family();
			 sp::reply(good_start());
			 sp::reply(sp::ack(-EPERM));
		 },
		 EPERM},
		{"no wireguard family", [] { sp::reply(sp::ack(-ENOENT)); }, EPROTONOSUPPORT},
		{"send", [] { sp::reply_family(); sp::fail_call(sp::call::sendto, 2, ENOBUFS); }, ENOBUFS},
		{"receive",
		 [] {
			 sp::reply_family();
			 sp::reply(good_start());
			 sp::reply_failure(ENOBUFS);
		 },
		 ENOBUFS},
		{"oversized datagram",
		 [] {
			 sp::reply_family();
			 // Four bytes more than the reader's buffer holds, so the datagram cannot be received
			 // whole.
			 sp::reply(sp::bytes(wgctl_buffer_size() + 4, 0));
		 },
		 ENOSPC},
	};
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.name);
		sp::reset();
		c.script();
		// Cleared so that the value checked below comes from this call.
		errno = 0;
		alloc_seam_begin(0);
		tree dev = read("wg0", -c.err);
		EXPECT_EQ(dev, nullptr);
		EXPECT_EQ(errno, c.err);
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::open_sockets(), 0);
		// Nothing scripted is left over, so the reader stopped where the case meant it to.
		EXPECT_EQ(sp::pending(), 0u);
	}
}

TEST_F(DeviceGet, InterruptedReadStartsAgain)
{
	sp::message marked = dump_message();
	marked.nlh()->nlmsg_flags |= NLM_F_DUMP_INTR;
	marked.put_strz(WGDEVICE_A_IFNAME, "wg0").begin(WGDEVICE_A_PEERS);
	peer(marked, 9).end();
	const std::function<void()> interruptions[] = {
		[&] { sp::reply(sp::datagram({good_start(), marked.data()})); },     /* the kernel's mark */
		[] { sp::reply(good_start()); sp::reply_failure(EINTR); },            /* a signal in the receive */
		[] { sp::fail_call(sp::call::sendto, 2, EINTR); },                   /* a signal in the send */
	};
	for (size_t i = 0; i < std::size(interruptions); ++i) {
		SCOPED_TRACE(i);
		sp::reset();
		sp::reply_family();
		interruptions[i]();
		/* The second attempt reads another state: one peer, key 4. */
		sp::reply_family();
		sp::message m = dump_message();
		m.put_strz(WGDEVICE_A_IFNAME, "wg0").begin(WGDEVICE_A_PEERS);
		peer(m, 4).end();
		sp::reply(sp::datagram({m.data(), sp::done(0)}));
		alloc_seam_begin(0);
		tree dev = read();
		ASSERT_NE(dev, nullptr);
		EXPECT_EQ(errno, 0);
		const auto p = peers_of(dev.get());
		ASSERT_EQ(p.size(), 1u);
		EXPECT_EQ(sp::bytes(p[0]->public_key, p[0]->public_key + 32), key(4));
		EXPECT_EQ(sp::requests().size(), i == 2 ? 3u : 4u); /* lookup, dump, lookup, dump */
		dev.reset();
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::pending(), 0u);
	}
}

/* A writer that never stops must not keep a reader waiting: after ten
 * interrupted reads the caller is told to come back, and the eleventh state
 * the peer has scripted is never asked for. */
TEST_F(DeviceGet, EndlesslyInterruptedReadGivesUp)
{
	sp::message marked = dump_message();
	marked.nlh()->nlmsg_flags |= NLM_F_DUMP_INTR;
	marked.put_strz(WGDEVICE_A_IFNAME, "wg0").begin(WGDEVICE_A_PEERS);
	peer(marked, 9).end();
	for (int attempt = 0; attempt < 11; ++attempt) {
		sp::reply_family();
		sp::reply(sp::datagram({good_start(), attempt < 10 ? marked.data() : sp::done(0)}));
	}
	alloc_seam_begin(0);
	tree dev = read("wg0", -EAGAIN);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(dev, nullptr);
	alloc_seam_end();
	EXPECT_EQ(alloc_seam_now().outstanding, 0);
	EXPECT_EQ(sp::requests().size(), 20u); /* ten lookups, ten dumps */
	EXPECT_EQ(sp::pending(), 3u); /* the eleventh lookup and dump */
}

/* Nothing to read into or no name: refused before anything is opened. */
TEST_F(DeviceGet, NullArgumentsAreRefused)
{
	wg_device_rec *dev = reinterpret_cast<wg_device_rec *>(0x1);
	errno = 0;
	EXPECT_EQ(wg_get_device(&dev, nullptr), -EINVAL);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(dev, nullptr);
	errno = 0;
	EXPECT_EQ(wg_get_device(nullptr, "wg0"), -EINVAL);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_TRUE(sp::requests().empty());
}

/* The dump carried the private key and a preshared key: neither is left in
 * a block that goes back to the heap, from the read or from releasing its
 * tree. */
TEST_F(DeviceGet, FreedBlocksHoldNoKey)
{
	tree want(st::make_device("wg0", 3, 2));
	reply_dump(sp::device_dump(*want, wgctl_buffer_size()));
	// From here on, blocks handed back to the heap are searched for these bytes.
	alloc_seam_watch(want->private_key, sizeof want->private_key);
	alloc_seam_watch(want->first_peer->preshared_key, sizeof want->first_peer->preshared_key);
	tree got = read();
	ASSERT_NE(got, nullptr);
	// Both keys must really have arrived, or finding no trace of them would prove nothing.
	EXPECT_EQ(got->flags & DEV_HAS_PRIVATE_KEY, unsigned{DEV_HAS_PRIVATE_KEY});
	EXPECT_EQ(got->first_peer->flags & PEER_HAS_PRESHARED_KEY, unsigned{PEER_HAS_PRESHARED_KEY});
	// Frees the tree while the watch is on, so that its release is covered too.
	got.reset();
	EXPECT_EQ(alloc_seam_watch_hits(), 0);
	// want holds the same keys and is released when the test ends, so the watch has to stop before
	// that.
	alloc_seam_unwatch();
}

/* Fails each allocation of a read of a split dump in turn. */
TEST_F(DeviceGet, EveryAllocationFailureIsClean)
{
	tree want(st::make_device("wg0", 6, 3));
	// 400 addresses on one peer spread the dump over several datagrams, so failures also hit the
	// reading of later parts.
	for (uint32_t k = 0; k < 400; ++k)
		st::add_ipv4(want->first_peer, k, 32);
	const auto dump = sp::device_dump(*want, wgctl_buffer_size());
	ASSERT_GE(dump.size(), 2u);
	// Run n fails the n-th allocation. The loop ends with the first run in which nothing was
	// injected: a read with 5 allocations takes 6 runs, the last of them a full success.
	for (long fail_at = 1;; ++fail_at) {
		SCOPED_TRACE(fail_at);
		sp::reset();
		reply_dump(dump);
		alloc_seam_begin(fail_at);
		// Called directly instead of through read(), because the expected result is known only
		// once the call has run.
		wg_device_rec *dev = nullptr;
		const int result = wg_get_device(&dev, "wg0");
		// Saved at once, before later calls can change it.
		const int err = errno;
		const alloc_window w = alloc_seam_now();
		if (w.injected) {
			EXPECT_EQ(result, -ENOMEM);
			EXPECT_EQ(err, ENOMEM);
			EXPECT_EQ(dev, nullptr);
		} else {
			ASSERT_EQ(result, 0);
			expect_same_tree(want.get(), dev);
		}
		// After an injected failure dev is null; after the full read this releases the tree before
		// the count is taken.
		wg_free_device(dev);
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::open_sockets(), 0);
		// Uses the window taken right after the read, before anything was released.
		if (!w.injected)
			break;
	}
}

} // namespace
