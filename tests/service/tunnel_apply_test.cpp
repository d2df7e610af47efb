/*
 * A running tunnel brought to its stored configuration: the device request
 * holds only what differs, the routes are the tunnel's own and never take
 * the place of someone else's, endpoints inside the tunnel's prefixes keep
 * their way out, and the network batch touches only what changed.
 */
#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plan_fixture.h"
#include "sample_tree.h"
#include "tunnel_apply.h"
#include "wg_format.h"

namespace {

/* A table route: prefix, gateway ("" for none), link, metric, protocol. */
route_rec route(const char *prefix, const char *via, const char *dev, unsigned metric,
		unsigned protocol = RTPROT_BOOT)
{
	ip_prefix p;
	EXPECT_TRUE(parse_ip_prefix(prefix, &p)) << prefix;
	route_rec r;
	r.family = p.family;
	std::memcpy(r.dst, p.addr, sizeof r.dst);
	r.dst_len = p.cidr;
	if (*via) {
		r.has_gateway = true;
		EXPECT_EQ(inet_pton(p.family, via, r.gateway), 1) << via;
	}
	r.dev = dev;
	r.metric = metric;
	r.protocol = protocol;
	r.type = RTN_UNICAST;
	return r;
}

/* A router's WAN: its connected subnet and a default route via its gateway. */
const std::vector<route_rec> wan_table = {
	route("203.0.113.0/24", "", "wan", 0, RTPROT_KERNEL),
	route("0.0.0.0/0", "203.0.113.254", "wan", 0),
	route("2001:db8::/64", "", "wan", 256, RTPROT_KERNEL),
};

class TunnelRoutes : public TunnelPlan {
protected:
	/* The routes up would install for the stored text, or the refusal. */
	bool wanted(const std::string &text, const std::vector<route_rec> &table, const std::vector<std::string> &ours,
		    std::string *err = nullptr)
	{
		EXPECT_TRUE(read(text));
		testing::internal::CaptureStderr();
		bool ok = tunnel_wanted_routes("wg1", &plan, table, ours, &want);
		std::string said = testing::internal::GetCapturedStderr();
		if (err)
			*err = said;
		tunnel_release_plan(&plan);
		plan = tunnel_plan{};
		return ok;
	}
	std::vector<std::string> want;
};

TEST_F(TunnelRoutes, AllowedIPsAndEndpointsInsideThemGetTheirRoutes)
{
	struct {
		const char *what;
		std::string config;
		std::vector<route_rec> table;
		std::vector<std::string> ours;
		std::vector<std::string> want;
	} cases[] = {
		{"endpoint outside the allowed IPs needs no host route",
		 interface_section("") + peer_section("\toption endpoint '203.0.113.2:51820'\n"
						      "\tlist allowed_ips '192.168.2.0/24'\n\tlist allowed_ips 'fd00:2::/64'\n"),
		 wan_table,
		 {},
		 {"192.168.2.0/24 dev wg1 metric 80", "fd00:2::/64 dev wg1 metric 80"}},
		{"endpoint on the WAN's subnet, allowed as a host: pinned to the WAN",
		 interface_section("") + peer_section("\toption endpoint '203.0.113.2:51820'\n"
						      "\tlist allowed_ips '203.0.113.2/32'\n"),
		 wan_table,
		 {},
		 {"203.0.113.2/32 dev wg1 metric 80", "203.0.113.2/32 dev wan metric 0"}},
		{"everything through the tunnel: the endpoint goes via the gateway",
		 interface_section("") + peer_section("\toption endpoint '198.51.100.7:51820'\n"
						      "\tlist allowed_ips '0.0.0.0/0'\n"),
		 wan_table,
		 {},
		 {"0.0.0.0/0 dev wg1 metric 80", "198.51.100.7/32 via 203.0.113.254 dev wan metric 0"}},
		{"two peers behind one endpoint, one allowed IP named twice",
		 interface_section("\toption metric '5'\n") +
			 peer_section("\toption endpoint '198.51.100.7:51820'\n\tlist allowed_ips '10.0.0.0/8'\n"
				      "\tlist allowed_ips '198.51.100.0/24'\n") +
			 peer_section("\toption endpoint '198.51.100.7:51821'\n\tlist allowed_ips '10.1.2.3/8'\n",
				      other_peer_key),
		 wan_table,
		 {},
		 {"10.0.0.0/8 dev wg1 metric 5", "198.51.100.0/24 dev wg1 metric 5",
		  "198.51.100.7/32 via 203.0.113.254 dev wan metric 0"}},
		{"an endpoint inside the link's own subnet",
		 interface_section("\tlist address '10.9.0.1/24'\n") +
			 peer_section("\toption endpoint '10.9.0.2:51820'\n"),
		 wan_table,
		 {},
		 {"10.9.0.2/32 via 203.0.113.254 dev wan metric 0"}},
		{"IPv6 has no metric 0; its endpoint route is at 1",
		 interface_section("\toption metric '0'\n") +
			 peer_section("\toption endpoint '[2001:db8::2]:51820'\n\tlist allowed_ips '::/0'\n"),
		 wan_table,
		 {},
		 {"::/0 dev wg1 metric 1024", "2001:db8::2/128 dev wan metric 1"}},
		{"a route the link's own address made at that metric is the kernel's",
		 interface_section("\toption metric '0'\n\tlist address '10.9.0.1/24'\n") +
			 peer_section("\tlist allowed_ips '10.9.0.0/24'\n"),
		 {route("10.9.0.0/24", "", "wg1", 0, RTPROT_KERNEL)},
		 {},
		 {}},
		{"the tunnel's own routes of the last run are no obstacle and no way out",
		 interface_section("\toption metric '0'\n") +
			 peer_section("\toption endpoint '198.51.100.7:51820'\n\tlist allowed_ips '0.0.0.0/0'\n"),
		 {route("203.0.113.0/24", "", "wan", 0, RTPROT_KERNEL), route("0.0.0.0/0", "203.0.113.254", "wan", 10),
		  route("0.0.0.0/0", "", "wg1", 0, tunnel_route_protocol),
		  route("198.51.100.0/24", "", "wan", 0, tunnel_route_protocol)},
		 {"0.0.0.0/0 dev wg1 metric 0", "198.51.100.0/24 dev wan metric 0"},
		 {"0.0.0.0/0 dev wg1 metric 0", "198.51.100.7/32 via 203.0.113.254 dev wan metric 0"}},
		{"an endpoint the router pins already",
		 interface_section("") +
			 peer_section("\toption endpoint '198.51.100.7:51820'\n\tlist allowed_ips '0.0.0.0/0'\n"),
		 {route("198.51.100.7/32", "203.0.113.254", "wan", 0)},
		 {},
		 {"0.0.0.0/0 dev wg1 metric 80"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string err;
		EXPECT_TRUE(wanted(c.config, c.table, c.ours, &err)) << err;
		EXPECT_EQ(want, c.want);
	}
}

TEST_F(TunnelRoutes, ConfigurationThatCannotWorkIsRefusedByName)
{
	struct {
		const char *what;
		std::string config;
		std::vector<route_rec> table;
		const char *said;
	} cases[] = {
		{"the default route via the WAN at the same metric",
		 interface_section("\toption metric '0'\n") + peer_section("\tlist allowed_ips '0.0.0.0/0'\n"), wan_table,
		 "s2s-tunnel: qn_s2s.@peer[0].allowed_ips: 0.0.0.0/0 at metric 0 would take the place of the router's "
		 "route through wan, which the tunnel leaves alone (give qn_s2s.wg1.metric another value)\n"},
		{"the WAN's own subnet at the same metric",
		 interface_section("\toption metric '0'\n") + peer_section("") +
			 peer_section("\tlist allowed_ips '203.0.113.9/24'\n", other_peer_key),
		 wan_table, "s2s-tunnel: qn_s2s.@peer[1].allowed_ips: 203.0.113.0/24 at metric 0 would take the place"},
		{"an IPv6 route at the kernel's metric for metric 0",
		 interface_section("\toption metric '0'\n") + peer_section("\tlist allowed_ips '::/0'\n"),
		 {route("::/0", "fe80::1", "wan", 1024)}, "s2s-tunnel: qn_s2s.@peer[0].allowed_ips: ::/0 at metric 1024"},
		{"an endpoint that only the tunnel would reach",
		 interface_section("") +
			 peer_section("\toption endpoint '198.51.100.7:51820'\n\tlist allowed_ips '0.0.0.0/0'\n"),
		 {route("203.0.113.0/24", "", "wan", 0, RTPROT_KERNEL)},
		 "s2s-tunnel: qn_s2s.@peer[0].endpoint: 198.51.100.7 lies inside the tunnel's own prefixes and the "
		 "router has no other route to it: the tunnel could never reach this peer\n"},
		{"the endpoint itself at the endpoint route's metric",
		 interface_section("\toption metric '0'\n") +
			 peer_section("\toption endpoint '203.0.113.2:51820'\n\tlist allowed_ips '203.0.113.2/32'\n"),
		 {route("203.0.113.0/24", "", "wan", 0, RTPROT_KERNEL)},
		 "s2s-tunnel: qn_s2s.@peer[0].allowed_ips: 203.0.113.2/32 at metric 0 is the endpoint of "
		 "qn_s2s.@peer[0].endpoint"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string err;
		EXPECT_FALSE(wanted(c.config, c.table, {}, &err));
		EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
	}
}

/* A name's answers that only the tunnel would reach are passed over: the
 * peer takes the name's next address that works, or none at all, and the
 * other peers and every route stay as stored. */
TEST_F(TunnelRoutes, NamesAnswerThatOnlyTheTunnelReachesCostsOnlyItsPeer)
{
	auto at = [](const char *addr) {
		wg_endpoint_rec ep{};
		ep.addr4.sin_family = AF_INET;
		ep.addr4.sin_port = htons(51820);
		inet_pton(AF_INET, addr, &ep.addr4.sin_addr);
		return ep;
	};
	struct {
		const char *what;
		std::vector<wg_endpoint_rec> answers;
		const char *metric;
		const char *to; /* "" for no endpoint */
		const char *said;
	} const cases[] = {
		{"no other way there", {at("192.168.2.9")}, "80", "",
		 "'b.lab' answers 192.168.2.9:51820, which lies inside the tunnel's own prefixes and the router has no "
		 "other route to it; the peer is set without its endpoint until 'b.lab' answers"},
		{"the next address works", {at("192.168.2.9"), at("198.51.100.9")}, "80", "198.51.100.9:51820",
		 "'b.lab' answers 192.168.2.9:51820, which lies inside the tunnel's own prefixes and the router has no "
		 "other route to it; its next address is tried\n"},
		{"the tunnel's own host route in the way", {at("203.0.113.2")}, "0", "",
		 "'b.lab' answers 203.0.113.2:51820, which lies inside the tunnel's own route 203.0.113.2/32 dev wg1 "
		 "metric 0 (of qn_s2s.@peer[1].allowed_ips); the peer is set without"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string err;
		ASSERT_TRUE(read(interface_section(std::string("\toption metric '") + c.metric + "'\n") +
					 peer_section("\toption endpoint '198.51.100.7:51820'\n\tlist allowed_ips '10.0.0.0/8'\n",
						      other_peer_key) +
					 peer_section("\toption endpoint '203.0.113.2:51820'\n\tlist allowed_ips '192.168.2.0/24'\n"
						      "\tlist allowed_ips '203.0.113.2/32'\n"),
				 &err))
			<< err;
		/* The name's answers, as the plan keeps them. */
		plan.endpoint_hosts[1] = "b.lab";
		plan.endpoint_choices[1] = c.answers;
		plan.dev->last_peer->endpoint = c.answers.front();
		testing::internal::CaptureStderr();
		ASSERT_TRUE(tunnel_wanted_routes("wg1", &plan, {route("203.0.113.0/24", "", "wan", 0, RTPROT_KERNEL)}, {},
						 &want));
		err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(err.rfind(std::string("s2s-tunnel: qn_s2s.@peer[1].endpoint: ") + c.said, 0), 0u) << err;
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
		EXPECT_EQ(wg_format_endpoint(plan.dev->first_peer->endpoint), "198.51.100.7:51820");
		EXPECT_EQ(wg_format_endpoint(plan.dev->last_peer->endpoint), c.to);
		EXPECT_EQ(want.size(), 3u);
		tunnel_release_plan(&plan);
		plan = tunnel_plan{};
	}
}

TEST(TunnelRoutesNow, OnlyRoutesOfTheTunnelsProtocolOnItsLinkOrRecorded)
{
	std::vector<route_rec> table = {
		route("10.9.0.0/24", "", "wg1", 0, RTPROT_KERNEL),
		route("192.168.2.0/24", "", "wg1", 80, tunnel_route_protocol),
		route("203.0.113.2/32", "", "wan", 0, tunnel_route_protocol),
		route("198.51.100.7/32", "", "wan", 0, tunnel_route_protocol),
		route("0.0.0.0/0", "203.0.113.254", "wan", 0),
	};
	tunnel_state st;
	st.routes = {"203.0.113.2/32 dev wan metric 0", "10.9.9.0/24 dev wg1 metric 80"};
	st = tunnel_state_parse(tunnel_state_text(st));
	EXPECT_EQ(tunnel_routes_now("wg1", table, st),
		  (std::vector<std::string>{"192.168.2.0/24 dev wg1 metric 80", "203.0.113.2/32 dev wan metric 0"}));
	EXPECT_EQ(tunnel_route_dels("wg1", tunnel_routes_now("wg1", table, st), {}, false),
		  "route del 203.0.113.2/32 dev wan metric 0 proto 115\n");
}

/* A tunnel of a thousand peers with a hundred allowed IPs each, brought up
 * again over the routes of its last run: nothing to add or delete, one new
 * allowed IP one new route.  Each route is weighed against the others and
 * the table by sorting, not pair by pair, or this would not end. */
TEST(TunnelRoutesAtScale, HundredThousandAllowedIPsOnARunningTunnel)
{
	constexpr uint32_t peers = 1000, per_peer = 100;
	tunnel_plan pl;
	pl.dev = sample_tree::named_device("wg1").release();
	std::vector<route_rec> table = wan_table;
	const route_rec through_tunnel = route("10.0.0.0/24", "", "wg1", 80, tunnel_route_protocol);
	for (uint32_t i = 0; i < peers; ++i) {
		wg_peer_rec *p = sample_tree::add_peer(pl.dev, i + 1);
		p->endpoint.addr4 = {AF_INET, htons(51820), {htonl(0xcb007100 + i % 200)}, {}};
		pl.endpoint_choices.push_back({p->endpoint});
		pl.endpoint_hosts.emplace_back();
		for (uint32_t j = 0; j < per_peer; ++j) {
			const uint32_t addr = 0x0a000000 + ((i * per_peer + j) << 8);
			sample_tree::add_ipv4(p, addr, 24);
			route_rec r = through_tunnel;
			const uint32_t dst = htonl(addr);
			std::memcpy(r.dst, &dst, 4);
			table.push_back(r);
		}
	}
	tunnel_state st;
	const std::vector<std::string> ours = tunnel_routes_now("wg1", table, st);
	ASSERT_EQ(ours.size(), size_t{peers * per_peer});
	std::vector<std::string> want;
	ASSERT_TRUE(tunnel_wanted_routes("wg1", &pl, table, ours, &want));
	EXPECT_EQ(want, ours);
	EXPECT_EQ(tunnel_route_adds("wg1", ours, want, true), "");
	EXPECT_EQ(tunnel_route_dels("wg1", ours, want, true), "");

	sample_tree::add_ipv4(pl.dev->last_peer, 0xc0a80200, 24);
	ASSERT_TRUE(tunnel_wanted_routes("wg1", &pl, table, ours, &want));
	EXPECT_EQ(tunnel_route_adds("wg1", ours, want, true), "route add 192.168.2.0/24 dev wg1 metric 80 proto 115\n");
	EXPECT_EQ(tunnel_route_dels("wg1", ours, want, true), "");
	tunnel_release_plan(&pl);
}

TEST_F(TunnelPlan, NetworkBatchesChangeOnlyWhatDiffers)
{
	ASSERT_TRUE(read(interface_section("\toption mtu '1400'\n\tlist address '10.9.0.1/24'\n"
					   "\tlist address 'fd00:9::1/64'\n")));
	auto addr = [](const char *text) {
		ip_prefix p;
		EXPECT_TRUE(parse_ip_prefix(text, &p));
		addr_rec a;
		a.family = p.family;
		std::memcpy(a.addr, p.addr, sizeof a.addr);
		a.prefix_len = p.cidr;
		return a;
	};
	const std::vector<std::string> want = {"192.168.2.0/24 dev wg1 metric 80", "10.7.0.0/16 dev wg1 metric 80",
					       "203.0.113.2/32 dev wan metric 0"};

	/* A new link: everything. */
	EXPECT_EQ(tunnel_link_change("wg1", plan, link_now{}), "address add 10.9.0.1/24 dev wg1\n"
							       "address add fd00:9::1/64 dev wg1\n"
							       "link set dev wg1 mtu 1400\n"
							       "link set dev wg1 up\n");
	EXPECT_EQ(tunnel_route_adds("wg1", {}, want, false), "route add 203.0.113.2/32 dev wan metric 0 proto 115\n");
	EXPECT_EQ(tunnel_route_adds("wg1", {}, want, true), "route add 192.168.2.0/24 dev wg1 metric 80 proto 115\n"
							    "route add 10.7.0.0/16 dev wg1 metric 80 proto 115\n");

	/* A running link: an address comes before the old one goes (a link
	 * without IPv4 addresses loses its IPv4 routes); the MTU, the link
	 * state, the kernel's link-local address and the routes that stay are
	 * left alone. */
	link_now now;
	now.mtu = 1400;
	now.up = true;
	now.addrs = {addr("10.8.0.1/24"), addr("10.9.0.1/24"), addr("fe80::1/64")};
	EXPECT_EQ(tunnel_link_change("wg1", plan, now), "address add fd00:9::1/64 dev wg1\n"
							"address del 10.8.0.1/24 dev wg1\n");
	const std::vector<std::string> ours = {"192.168.2.0/24 dev wg1 metric 80", "10.6.0.0/16 dev wg1 metric 80",
					       "203.0.113.2/32 dev wan metric 0", "198.51.100.7/32 dev wan metric 0"};
	EXPECT_EQ(tunnel_route_adds("wg1", ours, want, false), "");
	EXPECT_EQ(tunnel_route_dels("wg1", ours, want, true), "route del 10.6.0.0/16 dev wg1 metric 80 proto 115\n");
	EXPECT_EQ(tunnel_route_adds("wg1", ours, want, true), "route add 10.7.0.0/16 dev wg1 metric 80 proto 115\n");
	EXPECT_EQ(tunnel_route_dels("wg1", ours, want, false), "route del 198.51.100.7/32 dev wan metric 0 proto 115\n");
	now.addrs = {addr("10.9.0.1/24"), addr("fd00:9::1/64")};
	EXPECT_EQ(tunnel_link_change("wg1", plan, now), "");
}

/* The device request for a running link.  What the store wants is read as
 * s2s-tunnel reads it, with every flag the plan sets (the plan replaces the
 * peers, which a change of a running link must never do); what the link has
 * is built as wg_get_device builds it. */
class DeviceChange : public TunnelPlan {
protected:
	void SetUp() override
	{
		TunnelPlan::SetUp();
		have = sample_tree::named_device("wg1");
		have->flags = DEV_HAS_PRIVATE_KEY | DEV_HAS_PUBLIC_KEY;
		ASSERT_EQ(wg_key_from_base64(have->private_key, own_key), 0);
		have->listen_port = 51820;
	}
	/* The stored interface, its key made from key_seed (0: own_key), with
	 * extra option lines, then the peer sections. */
	void store(const std::string &extra, const std::string &peers = "", uint32_t key_seed = 0)
	{
		tunnel_release_plan(&plan);
		plan = tunnel_plan{};
		std::string text = "config global 'global'\n\toption enable '1'\n\n"
				   "config interface 'wg1'\n\toption private_key '" +
				   (key_seed ? key_text(key_seed) : std::string(own_key)) + "'\n" + extra + "\n" + peers;
		std::string err;
		ASSERT_TRUE(read(text, &err)) << err;
	}
	static std::string key_text(uint32_t seed)
	{
		wg_key_bytes key;
		sample_tree::fill_key(key, seed);
		wg_key_text text;
		wg_key_to_base64(text, key);
		return text;
	}
	/* A peer section with the key made from seed. */
	static std::string peer(uint32_t seed, const std::string &extra)
	{
		return "config peer\n\toption public_key '" + key_text(seed) + "'\n" + extra + "\n";
	}
	/* A peer of the running link, as a device read reports it. */
	wg_peer_rec *have_peer(uint32_t seed)
	{
		wg_peer_rec *p = sample_tree::add_peer(have.get(), seed);
		p->flags = PEER_HAS_PUBLIC_KEY;
		return p;
	}
	sample_tree::tree change(bool clear_port = false)
	{
		return sample_tree::tree(tunnel_device_change(plan.dev, have.get(), clear_port));
	}
	sample_tree::tree have;
};

TEST_F(DeviceChange, PeersThatStayAreNotSentUnlessTheyDiffer)
{
	store("\toption listen_port '51820'\n");
	ASSERT_TRUE(plan.dev->flags & DEV_REPLACE_PEERS) << "the plan is what a fresh link gets";
	EXPECT_TRUE(tunnel_device_change_empty(change().get())) << "nothing differs, nothing is sent";

	/* Peers 1 (the same), 2 and 7 (go), 3 (new allowed IPs), 4 (new
	 * keepalive), 5 (a learnt endpoint and no stored one), 6 (new). */
	for (uint32_t seed : {1, 2, 3, 4, 5})
		sample_tree::add_ipv4(have_peer(seed), 0x0a000000 + seed, 32);
	sample_tree::add_ipv4(have_peer(7), 0x0a000007, 32);
	have->first_peer->next_peer->next_peer->next_peer->next_peer->endpoint.addr4.sin_family = AF_INET;
	store("\toption listen_port '51820'\n", peer(1, "\tlist allowed_ips '10.0.0.1/32'\n") +
						  peer(3, "\tlist allowed_ips '10.0.3.0/24'\n") +
						  peer(4, "\tlist allowed_ips '10.0.0.4/32'\n\toption keepalive '25'\n") +
						  peer(5, "\tlist allowed_ips '10.0.0.5/32'\n") +
						  peer(6, "\tlist allowed_ips '10.0.0.6/32'\n"));
	sample_tree::tree c = change();
	ASSERT_TRUE(c);
	EXPECT_EQ(c->flags, 0u) << "nothing of the device itself differs, and its peers are not replaced";
	struct {
		uint32_t seed;
		uint32_t flags;
	} expected[] = {{2, PEER_REMOVE_ME},
			{7, PEER_REMOVE_ME},
			{3, PEER_REPLACE_ALLOWED_IPS},
			{4, PEER_HAS_KEEPALIVE},
			{6, PEER_REPLACE_ALLOWED_IPS | PEER_HAS_KEEPALIVE}};
	const wg_peer_rec *p = c->first_peer;
	for (const auto &e : expected) {
		SCOPED_TRACE(e.seed);
		ASSERT_NE(p, nullptr);
		wg_key_bytes key;
		sample_tree::fill_key(key, e.seed);
		EXPECT_TRUE(keys_equal(p->public_key, key));
		EXPECT_EQ(p->flags, e.flags);
		EXPECT_EQ(p->endpoint.addr.sa_family, 0) << "no endpoint is sent for a peer that has none stored";
		EXPECT_EQ(p->first_allowed_ip != nullptr, (e.flags & PEER_REPLACE_ALLOWED_IPS) != 0);
		p = p->next_peer;
	}
	EXPECT_EQ(p, nullptr);
}

TEST_F(DeviceChange, DeviceSettingsAndEndpointsOnlyWhereTheyDiffer)
{
	have_peer(1)->endpoint.addr4 = {AF_INET, htons(51820), {htonl(0xcb007102)}, {}};
	store("\toption listen_port '51820'\n", peer(1, "\toption endpoint '203.0.113.2:51820'\n"));
	EXPECT_TRUE(tunnel_device_change_empty(change().get())) << "the same endpoint is not sent again";

	store("\toption listen_port '51820'\n\toption fwmark '0x42'\n", peer(1, "\toption endpoint '203.0.113.3:51820'\n"),
	      2);
	sample_tree::tree c = change();
	EXPECT_EQ(c->flags, unsigned{DEV_HAS_PRIVATE_KEY | DEV_HAS_FWMARK});
	ASSERT_NE(c->first_peer, nullptr);
	EXPECT_EQ(c->first_peer->flags, 0u);
	EXPECT_EQ(c->first_peer->endpoint.addr4.sin_addr.s_addr, htonl(0xcb007103));

	/* A port the store no longer holds: kept unless the running one was the
	 * store's. */
	store("\toption fwmark '0x42'\n", peer(1, "\toption endpoint '203.0.113.3:51820'\n"), 2);
	EXPECT_FALSE(change()->flags & DEV_HAS_LISTEN_PORT);
	c = change(true);
	EXPECT_EQ(c->flags, unsigned{DEV_HAS_PRIVATE_KEY | DEV_HAS_LISTEN_PORT | DEV_HAS_FWMARK});
	EXPECT_EQ(c->listen_port, 0);
}

/* A name with several addresses: up keeps the one the running link sends
 * to (the watcher found it alive) while the name still has it, and takes
 * the name's first when it no longer does. */
TEST(KeepRunningEndpoints, AnAddressOfTheNameStaysAnOtherGoes)
{
	auto at = [](uint32_t addr) {
		wg_endpoint_rec ep{};
		ep.addr4 = {AF_INET, htons(51820), {htonl(addr)}, {}};
		return ep;
	};
	struct {
		uint32_t running;
		uint32_t sent;
	} const cases[] = {{0xcb007116, 0xcb007116}, {0xcb007109, 0xcb007115}};
	for (const auto &c : cases) {
		tunnel_plan pl;
		pl.dev = sample_tree::named_device("wg1").release();
		sample_tree::add_peer(pl.dev, 1)->endpoint = at(0xcb007115);
		pl.endpoint_choices = {{at(0xcb007115), at(0xcb007116)}};
		sample_tree::tree have = sample_tree::named_device("wg1");
		sample_tree::add_peer(have.get(), 1)->endpoint = at(c.running);
		tunnel_keep_running_endpoints(&pl, have.get());
		EXPECT_EQ(pl.dev->first_peer->endpoint.addr4.sin_addr.s_addr, htonl(c.sent));
		tunnel_release_plan(&pl);
	}
}

} // namespace
