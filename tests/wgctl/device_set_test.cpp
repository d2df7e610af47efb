/*
 * wg_set_device: the requests it sends, how it splits a tree over messages,
 * and its failures.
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
#include <map>
#include <memory>
#include <string>

#include <linux/genetlink.h>
#include <linux/wireguard.h>

namespace sp = scripted_peer;
namespace st = sample_tree;

namespace {

using st::tree;

class DeviceSet : public peer_test {
protected:
	void SetUp() override
	{
		peer_test::SetUp();
		sp::reply_family();
		sp::auto_ack(true);
	}

	/* The set requests, without the family lookup. */
	static std::vector<sp::bytes> sets()
	{
		const auto &all = sp::requests();
		return all.empty() ? std::vector<sp::bytes>{} : std::vector<sp::bytes>(all.begin() + 1, all.end());
	}
};

/* The request as wg_set_device must build it, from the message header on. */
sp::message set_request(const sp::bytes &sent, const char *name)
{
	sp::message m(sp::wireguard_family_id, NLM_F_REQUEST | NLM_F_ACK, sp::seq_of(sent));
	m.genl(WG_CMD_SET_DEVICE, WG_GENL_VERSION).put_strz(WGDEVICE_A_IFNAME, name);
	return m;
}

TEST_F(DeviceSet, NameOnlyDeviceSendsJustTheName)
{
	tree dev = st::named_device("wg0");
	errno = EBADF;
	EXPECT_EQ(wg_set_device(dev.get()), 0);
	EXPECT_EQ(errno, 0);
	const auto sent = sets();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0], set_request(sent[0], "wg0").data());
}

TEST_F(DeviceSet, ReplacePeersWithoutPeersHasNoPeersNest)
{
	tree dev = st::named_device("wg0");
	dev->flags = DEV_REPLACE_PEERS;
	EXPECT_EQ(wg_set_device(dev.get()), 0);
	const auto sent = sets();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0], set_request(sent[0], "wg0").put_u32(WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS).data());
}

TEST_F(DeviceSet, DeviceAndPeerAttributesInTheirOrder)
{
	tree dev = st::named_device("wg-site");
	dev->flags = DEV_HAS_PRIVATE_KEY | DEV_HAS_LISTEN_PORT | DEV_HAS_FWMARK | DEV_REPLACE_PEERS | DEV_HAS_PUBLIC_KEY;
	st::fill_key(dev->private_key, 1);
	st::fill_key(dev->public_key, 2); /* never sent */
	dev->listen_port = 51820;
	dev->fwmark = 0x77;

	/* Every optional attribute, both flags. */
	wg_peer_rec *full = st::add_peer(dev.get(), 10);
	full->flags = PEER_REMOVE_ME | PEER_REPLACE_ALLOWED_IPS | PEER_HAS_PRESHARED_KEY | PEER_HAS_KEEPALIVE;
	st::fill_key(full->preshared_key, 11);
	full->endpoint.addr4.sin_family = AF_INET;
	full->endpoint.addr4.sin_port = htons(1234);
	full->endpoint.addr4.sin_addr.s_addr = htonl(0xc0000201);
	full->keepalive_interval = 25;
	full->rx_bytes = 99; /* state the writer ignores */
	wg_allowed_ip_rec *v4 = st::add_ipv4(full, 0x0a000001, 24);
	wg_allowed_ip_rec *v6 = st::add_ipv6(full, 5, 64);
	wg_allowed_ip_rec *odd = st::add_ipv4(full, 0, 8);
	odd->family = AF_UNSPEC;
	/* Nothing but its key; an endpoint of an unknown family is no endpoint. */
	wg_peer_rec *bare = st::add_peer(dev.get(), 20);
	bare->flags = 0;
	bare->endpoint.addr.sa_family = AF_UNIX;
	/* Replacing its allowed IPs by none. */
	wg_peer_rec *cleared = st::add_peer(dev.get(), 30);
	cleared->flags = PEER_REPLACE_ALLOWED_IPS;
	wg_peer_rec *v6_endpoint = st::add_peer(dev.get(), 40);
	v6_endpoint->endpoint.addr6.sin6_family = AF_INET6;
	v6_endpoint->endpoint.addr6.sin6_port = htons(51820);
	v6_endpoint->endpoint.addr6.sin6_scope_id = 3;

	EXPECT_EQ(wg_set_device(dev.get()), 0);
	const auto sent = sets();
	ASSERT_EQ(sent.size(), 1u);
	sp::message m = set_request(sent[0], "wg-site");
	m.put(WGDEVICE_A_PRIVATE_KEY, dev->private_key, 32)
		.put_u16(WGDEVICE_A_LISTEN_PORT, 51820)
		.put_u32(WGDEVICE_A_FWMARK, 0x77)
		.put_u32(WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS)
		.begin(WGDEVICE_A_PEERS);
	m.begin(0)
		.put(WGPEER_A_PUBLIC_KEY, full->public_key, 32)
		.put(WGPEER_A_PRESHARED_KEY, full->preshared_key, 32)
		.put(WGPEER_A_ENDPOINT, &full->endpoint.addr4, 16)
		.put_u16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25)
		.put_u32(WGPEER_A_FLAGS, WGPEER_F_REMOVE_ME | WGPEER_F_REPLACE_ALLOWEDIPS)
		.begin(WGPEER_A_ALLOWEDIPS);
	m.begin(0).put_u16(WGALLOWEDIP_A_FAMILY, AF_INET).put(WGALLOWEDIP_A_IPADDR, &v4->ip4, 4)
		.put_u8(WGALLOWEDIP_A_CIDR_MASK, 24).end();
	m.begin(0).put_u16(WGALLOWEDIP_A_FAMILY, AF_INET6).put(WGALLOWEDIP_A_IPADDR, &v6->ip6, 16)
		.put_u8(WGALLOWEDIP_A_CIDR_MASK, 64).end();
	m.begin(0).put_u16(WGALLOWEDIP_A_FAMILY, AF_UNSPEC).put_u8(WGALLOWEDIP_A_CIDR_MASK, 8).end();
	m.end().end();
	m.begin(0).put(WGPEER_A_PUBLIC_KEY, bare->public_key, 32).end();
	m.begin(0).put(WGPEER_A_PUBLIC_KEY, cleared->public_key, 32)
		.put_u32(WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS).end();
	m.begin(0).put(WGPEER_A_PUBLIC_KEY, v6_endpoint->public_key, 32)
		.put(WGPEER_A_ENDPOINT, &v6_endpoint->endpoint.addr6, 28).end();
	m.end();
	EXPECT_EQ(sent[0], m.data());
}

/* ---- Splitting --------------------------------------------------------- */

/* One peer element of a request, as decoded. */
struct sent_peer {
	sp::bytes key;
	std::map<uint16_t, sp::bytes> attrs; /* the peer's own attributes but the key */
	std::vector<sp::bytes> ips;          /* each allowed-IP element's payload */
	bool has_ips_nest = false;
	size_t own_len = 0; /* the element without its allowed IPs */
};

struct sent_message {
	size_t len = 0;
	std::map<uint16_t, sp::bytes> device_attrs; /* but the name and the peers */
	std::string name;
	bool has_peers_nest = false;
	std::vector<sent_peer> peers;
};

sp::bytes payload(const struct nlattr *a)
{
	const auto *p = static_cast<const uint8_t *>(mnl_attr_get_payload(a));
	return sp::bytes(p, p + mnl_attr_get_payload_len(a));
}

/* The attributes of a nest, or of a message after its family header. */
std::vector<const struct nlattr *> nested(const struct nlattr *nest)
{
	std::vector<const struct nlattr *> out;
	const auto *a = static_cast<const struct nlattr *>(mnl_attr_get_payload(nest));
	int left = mnl_attr_get_payload_len(nest);
	for (; mnl_attr_ok(a, left); a = mnl_attr_next(a)) {
		left -= MNL_ALIGN(a->nla_len);
		out.push_back(a);
	}
	return out;
}

std::vector<const struct nlattr *> attrs_of(const struct nlmsghdr *nlh)
{
	std::vector<const struct nlattr *> out;
	const auto *a = static_cast<const struct nlattr *>(mnl_nlmsg_get_payload_offset(nlh, sizeof(struct genlmsghdr)));
	const auto *tail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(nlh));
	for (; mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char *>(a))); a = mnl_attr_next(a))
		out.push_back(a);
	return out;
}

sent_peer decode_peer(const struct nlattr *element)
{
	sent_peer p;
	p.own_len = mnl_attr_get_len(element);
	for (const struct nlattr *a : nested(element)) {
		const uint16_t type = mnl_attr_get_type(a);
		if (type == WGPEER_A_PUBLIC_KEY) {
			p.key = payload(a);
		} else if (type == WGPEER_A_ALLOWEDIPS) {
			p.has_ips_nest = true;
			p.own_len -= MNL_ALIGN(mnl_attr_get_len(a));
			for (const struct nlattr *ip : nested(a))
				p.ips.push_back(payload(ip));
		} else {
			p.attrs[type] = payload(a);
		}
	}
	return p;
}

sent_message decode(const sp::bytes &req)
{
	sent_message m;
	auto *nlh = reinterpret_cast<const struct nlmsghdr *>(req.data());
	m.len = nlh->nlmsg_len;
	for (const struct nlattr *a : attrs_of(nlh)) {
		const uint16_t type = mnl_attr_get_type(a);
		if (type == WGDEVICE_A_IFNAME) {
			m.name = mnl_attr_get_str(a);
		} else if (type == WGDEVICE_A_PEERS) {
			m.has_peers_nest = true;
			for (const struct nlattr *e : nested(a))
				m.peers.push_back(decode_peer(e));
		} else {
			m.device_attrs[type] = payload(a);
		}
	}
	return m;
}

sp::bytes key_of(const wg_peer_rec *p) { return sp::bytes(p->public_key, p->public_key + 32); }

/* The allowed-IP element payload that the writer must send for `ip`. */
sp::bytes ip_element(const wg_allowed_ip_rec *ip)
{
	sp::message m(0);
	m.begin(0).put_u16(WGALLOWEDIP_A_FAMILY, ip->family);
	m.put(WGALLOWEDIP_A_IPADDR, &ip->ip6, ip->family == AF_INET ? 4 : 16);
	m.put_u8(WGALLOWEDIP_A_CIDR_MASK, ip->cidr).end();
	const sp::bytes all = m.data();
	return sp::bytes(all.begin() + sizeof(struct nlmsghdr) + 4, all.end());
}

/* Checks the messages against the tree: every message within the budget and
 * acknowledged before the next one was sent, the device attributes only in
 * the first, each peer started once with its own attributes and continued by
 * its key (and remove flag) alone, every allowed IP sent once in order, and
 * no message cut while the next element would still have fitted. */
void expect_split_faithfully(const wg_device_rec *dev, const std::vector<sp::bytes> &sent)
{
	const size_t budget = wgctl_buffer_size();
	std::vector<sent_message> msgs;
	for (const sp::bytes &r : sent)
		msgs.push_back(decode(r));
	ASSERT_FALSE(msgs.empty());

	for (size_t i = 0; i < msgs.size(); ++i) {
		SCOPED_TRACE("message " + std::to_string(i));
		EXPECT_LE(msgs[i].len, budget);
		EXPECT_EQ(msgs[i].name, dev->name);
		EXPECT_EQ(msgs[i].device_attrs.empty(), i > 0);
		/* The lookup took two datagrams; each message waits for the
		 * acknowledgement of the one before. */
		EXPECT_EQ(sp::delivered_before()[i + 1], 2 + i);
	}

	const wg_peer_rec *peer = dev->first_peer;
	const wg_allowed_ip_rec *ip = nullptr; /* the next allowed IP of `peer` to see */
	bool started = false;
	for (size_t i = 0; i < msgs.size(); ++i) {
		for (size_t j = 0; j < msgs[i].peers.size(); ++j) {
			const sent_peer &e = msgs[i].peers[j];
			SCOPED_TRACE("message " + std::to_string(i) + " peer element " + std::to_string(j));
			if (started && !ip) { /* the previous peer is complete */
				peer = peer->next_peer;
				started = false;
			}
			ASSERT_NE(peer, nullptr);
			ASSERT_EQ(e.key, key_of(peer));
			const uint32_t each_part = ((peer->flags & PEER_REMOVE_ME) ? WGPEER_F_REMOVE_ME : 0) |
						((peer->flags & PEER_UPDATE_ONLY) ? WGPEER_F_UPDATE_ONLY : 0);
			uint32_t flags = 0;
			if (e.attrs.count(WGPEER_A_FLAGS))
				memcpy(&flags, e.attrs.at(WGPEER_A_FLAGS).data(), sizeof flags);
			if (!started) {
				const uint32_t replace =
					(peer->flags & PEER_REPLACE_ALLOWED_IPS) ? WGPEER_F_REPLACE_ALLOWEDIPS : 0;
				EXPECT_EQ(flags, each_part | replace);
				EXPECT_EQ(e.attrs.count(WGPEER_A_PRESHARED_KEY), (peer->flags & PEER_HAS_PRESHARED_KEY) ? 1u : 0u);
				EXPECT_EQ(e.attrs.count(WGPEER_A_ENDPOINT), peer->endpoint.addr.sa_family ? 1u : 0u);
				started = true;
				ip = peer->first_allowed_ip;
			} else {
				EXPECT_EQ(j, 0u) << "only the first element of a message continues a peer";
				EXPECT_EQ(flags, each_part);
				EXPECT_EQ(e.attrs.size(), each_part ? 1u : 0u)
					<< "a continuation carries its key and the remove and update-only flags only";
			}
			for (const sp::bytes &got : e.ips) {
				ASSERT_NE(ip, nullptr);
				EXPECT_EQ(got, ip_element(ip));
				ip = ip->next_allowed_ip;
			}
		}
		if (i + 1 == msgs.size())
			break;
		/* Greedy: what opens the next message did not fit into this one. */
		const sent_peer &next = msgs[i + 1].peers.front();
		const size_t needed = started && ip ? 4 + ip_element(ip).size() : next.own_len;
		EXPECT_GT(msgs[i].len + needed, budget) << "message " << i << " was cut early";
	}
	EXPECT_EQ(ip, nullptr);
	ASSERT_NE(peer, nullptr);
	EXPECT_EQ(peer->next_peer, nullptr) << "peers left unsent";
}

/* A peer whose allowed IPs take several messages is continued by its key,
 * and the remove and update-only flags go into every part: a continuation
 * without update-only would create the peer the first message skipped. */
TEST_F(DeviceSet, PeerWithManyAllowedIpsContinuesByItsKey)
{
	struct {
		const char *name;
		std::function<void(wg_peer_rec &)> mark;
	} const cases[] = {
		{"removed, with a keepalive", [](wg_peer_rec &p) { p.flags |= PEER_REMOVE_ME | PEER_HAS_KEEPALIVE; }},
		{"update only", [](wg_peer_rec &p) { p.flags = PEER_UPDATE_ONLY; }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sp::reset();
		sp::reply_family();
		sp::auto_ack(true);
		tree dev(st::make_device("wg0", 1, 900));
		c.mark(*dev->first_peer);
		EXPECT_EQ(wg_set_device(dev.get()), 0);
		const auto sent = sets();
		ASSERT_GE(sent.size(), 3u);
		expect_split_faithfully(dev.get(), sent);
	}
}

TEST_F(DeviceSet, ManyPeersSpanMessages)
{
	tree dev(st::make_device("wg0", 400, 3));
	/* A peer of many allowed IPs in the middle, one without any, and one
	 * without flags. */
	wg_peer_rec *p = dev->first_peer;
	for (int i = 0; i < 100; ++i)
		p = p->next_peer;
	for (uint32_t k = 0; k < 300; ++k)
		st::add_ipv6(p, 0x100000 + k, 120);
	p = p->next_peer;
	wg_allowed_ip_rec *ips = p->first_allowed_ip;
	p->first_allowed_ip = p->last_allowed_ip = nullptr;
	p->next_peer->flags = 0;
	EXPECT_EQ(wg_set_device(dev.get()), 0);
	while (ips) {
		wg_allowed_ip_rec *next = ips->next_allowed_ip;
		free(ips);
		ips = next;
	}
	const auto sent = sets();
	ASSERT_GE(sent.size(), 5u);
	expect_split_faithfully(dev.get(), sent);
}

/* ---- Failures ---------------------------------------------------------- */

struct set_failure {
	const char *name;
	std::function<void()> script;
	int err;
	size_t sets_sent; /* set requests that went out */
};

TEST_F(DeviceSet, FailuresStopAtTheFailedMessage)
{
	const set_failure cases[] = {
		{"no wireguard family", [] { sp::reset(); sp::reply(sp::ack(-ENOENT)); }, EPROTONOSUPPORT, 0},
		{"socket", [] { sp::reset(); sp::fail_call(sp::call::open, 1, EMFILE); }, EMFILE, 0},
		{"first send", [] { sp::fail_call(sp::call::sendto, 2, ENOBUFS); }, ENOBUFS, 0},
		{"second message refused", [] { sp::reply(sp::ack(0)); sp::reply(sp::ack(-ENODEV)); }, ENODEV, 2},
		{"third send", [] { sp::fail_call(sp::call::sendto, 4, EPERM); }, EPERM, 2},
		{"receive", [] { sp::reply(sp::ack(0)); sp::reply_failure(EINTR); }, EINTR, 2},
		{"oversized reply", [] { sp::reply(sp::bytes(wgctl_buffer_size() + 1, 0)); }, ENOSPC, 1},
	};
	tree dev(st::make_device("wg0", 200, 4));
	for (const set_failure &c : cases) {
		SCOPED_TRACE(c.name);
		sp::reset();
		sp::reply_family();
		c.script();
		sp::auto_ack(true); /* after the script, which may start the peer afresh */
		alloc_seam_begin(0);
		EXPECT_EQ(wg_set_device(dev.get()), -c.err);
		EXPECT_EQ(errno, c.err);
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::open_sockets(), 0);
		EXPECT_EQ(sets().size(), c.sets_sent);
	}
}

/* An allowed IP that fits the message to its last byte goes into it; the
 * rest follows in a second message. */
TEST_F(DeviceSet, MessageIsFilledToItsLastByte)
{
	tree dev(st::make_filling_device("wg0", wgctl_buffer_size()));
	ASSERT_EQ(wg_set_device(dev.get()), 0);
	const auto sent = sets();
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].size(), wgctl_buffer_size());
	expect_split_faithfully(dev.get(), sent);
}

/* The kernel's refusal of a message full to its last byte: an
 * acknowledgement that echoed the whole request would not fit the receive
 * buffer, so the cause reported is the kernel's only when the socket asked
 * for a capped acknowledgement. */
TEST_F(DeviceSet, RefusedFullMessageReportsTheKernelsCause)
{
	tree dev(st::make_filling_device("wg0", wgctl_buffer_size()));
	sp::reply(sp::ack(-EINVAL));
	EXPECT_EQ(wg_set_device(dev.get()), -EINVAL);
	EXPECT_EQ(errno, EINVAL);
	ASSERT_EQ(sets().size(), 1u);
	EXPECT_EQ(sets()[0].size(), wgctl_buffer_size());
}

/* The request buffer held the private and a preshared key: no block goes
 * back to the heap with either in it. */
TEST_F(DeviceSet, FreedBlocksHoldNoKey)
{
	tree dev(st::make_device("wg0", 2, 2));
	ASSERT_TRUE(dev->first_peer->flags & PEER_HAS_PRESHARED_KEY);
	alloc_seam_watch(dev->private_key, sizeof dev->private_key);
	alloc_seam_watch(dev->first_peer->preshared_key, sizeof dev->first_peer->preshared_key);
	EXPECT_EQ(wg_set_device(dev.get()), 0);
	EXPECT_EQ(alloc_seam_watch_hits(), 0);
	alloc_seam_unwatch();
	EXPECT_EQ(sets().size(), 1u);
}

} // namespace
