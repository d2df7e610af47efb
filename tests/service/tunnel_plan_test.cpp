/*
 * The stored tunnel configuration as s2s-tunnel reads it: every value form it
 * accepts, and for every bad value a message that names the option and never
 * shows a secret.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "plan_fixture.h"
#include "wg_format.h"

namespace {

TEST_F(TunnelPlan, FullConfigurationBecomesTree)
{
	ASSERT_TRUE(read(interface_section("\toption listen_port '51820'\n\toption fwmark '0x42'\n"
					   "\toption mtu '1400'\n\toption metric '90'\n"
					   "\tlist address '10.9.0.1/24'\n\tlist address 'fd00:9::1/64'\n") +
			 peer_section("\toption endpoint '[2001:db8::2]:51821'\n\toption keepalive '25'\n"
				      "\toption preshared_key '" +
				      std::string(psk) +
				      "'\n"
				      "\tlist allowed_ips '10.9.0.2/32'\n\tlist allowed_ips '192.168.2.7/24'\n") +
			 peer_section("\toption endpoint '203.0.113.2:51820'\n\tlist allowed_ips 'fd00:10::1/48'\n",
				      other_peer_key)));
	const wg_device_rec *dev = plan.dev;
	ASSERT_NE(dev, nullptr);
	EXPECT_STREQ(dev->name, "wg1");
	EXPECT_EQ(dev->flags, unsigned{DEV_REPLACE_PEERS | DEV_HAS_PRIVATE_KEY | DEV_HAS_LISTEN_PORT | DEV_HAS_FWMARK});
	EXPECT_EQ(dev->listen_port, 51820);
	EXPECT_EQ(dev->fwmark, 0x42u);
	wg_key_text text;
	wg_key_to_base64(text, dev->private_key);
	EXPECT_STREQ(text, own_key);

	const wg_peer_rec *p = dev->first_peer;
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->flags, unsigned{PEER_REPLACE_ALLOWED_IPS | PEER_HAS_KEEPALIVE | PEER_HAS_PRESHARED_KEY});
	wg_key_to_base64(text, p->public_key);
	EXPECT_STREQ(text, peer_key);
	EXPECT_EQ(p->keepalive_interval, 25);
	ASSERT_EQ(p->endpoint.addr.sa_family, AF_INET6);
	EXPECT_EQ(ntohs(p->endpoint.addr6.sin6_port), 51821);
	ASSERT_NE(p->first_allowed_ip, nullptr);
	EXPECT_EQ(p->first_allowed_ip->cidr, 32);
	ASSERT_NE(p->first_allowed_ip->next_allowed_ip, nullptr);
	EXPECT_EQ(p->first_allowed_ip->next_allowed_ip, p->last_allowed_ip);

	/* Without keepalive or preshared key the peer still sends a zero
	 * keepalive, so that an earlier one does not linger. */
	const wg_peer_rec *q = p->next_peer;
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q, dev->last_peer);
	EXPECT_EQ(q->flags, unsigned{PEER_REPLACE_ALLOWED_IPS | PEER_HAS_KEEPALIVE});
	EXPECT_EQ(q->keepalive_interval, 0);
	ASSERT_EQ(q->endpoint.addr.sa_family, AF_INET);
	EXPECT_EQ(ntohs(q->endpoint.addr4.sin_port), 51820);

}

TEST_F(TunnelPlan, AbsentOptionsTakeDefaultsAndClearEarlierValues)
{
	ASSERT_TRUE(read(interface_section("")));
	EXPECT_EQ(plan.dev->listen_port, 0);
	EXPECT_EQ(plan.dev->fwmark, 0u);
	EXPECT_TRUE(plan.dev->flags & DEV_HAS_LISTEN_PORT);
	EXPECT_TRUE(plan.dev->flags & DEV_HAS_FWMARK);
	EXPECT_TRUE(plan.dev->flags & DEV_REPLACE_PEERS);
	EXPECT_EQ(plan.dev->first_peer, nullptr);
	EXPECT_EQ(plan.mtu, 1420u);
	EXPECT_EQ(plan.metric, 80u);
}

struct bad_case {
	const char *what;
	std::string config;
	const char *named;  /* the option path the message must name */
	const char *hidden; /* a text the message must not hold ("" for none) */
};

/* Nine peers with the same options, each of its own key. */
std::string nine_peers_at(const std::string &extra)
{
	std::string text;
	for (int i = 0; i < 9; ++i) {
		wg_key_bytes key;
		wg_key_text shown;
		std::memset(key, i + 1, sizeof key);
		wg_key_to_base64(shown, key);
		text += peer_section(extra, shown);
	}
	return text;
}

TEST_F(TunnelPlan, BadValueIsNamedAndRefused)
{
	/* A resolver that does not answer gives up within a second. */
	setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
	const std::vector<bad_case> cases = {
		{"no private key", "config interface 'wg1'\n\toption mtu '1400'\n", "qn_s2s.wg1.private_key", ""},
		{"short private key", "config interface 'wg1'\n\toption private_key 'c2VjcmV0LWtleQ=='\n",
		 "qn_s2s.wg1.private_key", "c2VjcmV0LWtleQ=="},
		{"private key as list",
		 "config interface 'wg1'\n\tlist private_key '" + std::string(own_key) + "'\n",
		 "qn_s2s.wg1.private_key", own_key},
		{"port too large", interface_section("\toption listen_port '65536'\n"), "qn_s2s.wg1.listen_port", ""},
		{"port with sign", interface_section("\toption listen_port '+80'\n"), "qn_s2s.wg1.listen_port", ""},
		{"fwmark over 32 bits", interface_section("\toption fwmark '0x100000000'\n"), "qn_s2s.wg1.fwmark", ""},
		{"fwmark not a number", interface_section("\toption fwmark 'mark'\n"), "qn_s2s.wg1.fwmark", ""},
		{"mtu too small for IPv6", interface_section("\toption mtu '1279'\n"), "qn_s2s.wg1.mtu", ""},
		{"metric with blank", interface_section("\toption metric ' 80'\n"), "qn_s2s.wg1.metric", ""},
		{"address prefix too long", interface_section("\tlist address '10.0.0.1/33'\n"), "qn_s2s.wg1.address",
		 ""},
		{"address not an address", interface_section("\tlist address 'lan'\n"), "qn_s2s.wg1.address", ""},
		{"peer without public key", interface_section("") + "config peer\n\toption keepalive '25'\n",
		 "qn_s2s.@peer[0].public_key", ""},
		{"second peer's bad key",
		 interface_section("") + peer_section("") + "config peer\n\toption public_key 'AAAA'\n",
		 "qn_s2s.@peer[1].public_key", ""},
		{"bad preshared key", interface_section("") + peer_section("\toption preshared_key 'c2VjcmV0'\n"),
		 "qn_s2s.@peer[0].preshared_key", "c2VjcmV0"},
		{"IPv6 endpoint without brackets", interface_section("") + peer_section("\toption endpoint '2001:db8::2:51820'\n"),
		 "qn_s2s.@peer[0].endpoint", ""},
		{"endpoint without port", interface_section("") + peer_section("\toption endpoint '203.0.113.2'\n"),
		 "qn_s2s.@peer[0].endpoint", ""},
		{"endpoint port 0", interface_section("") + peer_section("\toption endpoint '203.0.113.2:0'\n"),
		 "qn_s2s.@peer[0].endpoint", ""},
		{"bracketed name", interface_section("") + peer_section("\toption endpoint '[localhost]:51820'\n"),
		 "qn_s2s.@peer[0].endpoint", ""},
		{"keepalive too large", interface_section("") + peer_section("\toption keepalive '65536'\n"),
		 "qn_s2s.@peer[0].keepalive", ""},
		{"allowed IP with host name", interface_section("") + peer_section("\tlist allowed_ips 'router/24'\n"),
		 "qn_s2s.@peer[0].allowed_ips", ""},
		{"allowed IPv6 prefix too long", interface_section("") + peer_section("\tlist allowed_ips 'fd00::/129'\n"),
		 "qn_s2s.@peer[0].allowed_ips", ""},
		{"two peers of one key", interface_section("") + peer_section("") + peer_section(""),
		 "qn_s2s.@peer[1].public_key: is the same key as qn_s2s.@peer[0].public_key", peer_key},
		{"a peer with the tunnel's own key",
		 interface_section("") + peer_section("", other_peer_key) + peer_section("", own_public_key),
		 "qn_s2s.@peer[1].public_key: is the tunnel's own public key (of qn_s2s.wg1.private_key)",
		 own_public_key},
		{"host name with a blank", interface_section("") + peer_section("\toption endpoint 'site a.example:51820'\n"),
		 "qn_s2s.@peer[0].endpoint: bad value", ""},
		{"unspecified address", interface_section("") + peer_section("\toption endpoint '0.0.0.0:51820'\n"),
		 "qn_s2s.@peer[0].endpoint: is the unspecified address", ""},
		{"loopback address", interface_section("") + peer_section("\toption endpoint '[::1]:51820'\n"),
		 "qn_s2s.@peer[0].endpoint: is a loopback address", ""},
		{"no interface section", "config global 'global'\n", "qn_s2s.wg1", ""},
		{"section of another type", "config peer 'wg1'\n", "qn_s2s.wg1", ""},
	};
	for (const bad_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string err;
		EXPECT_FALSE(read(c.config, &err));
		EXPECT_NE(err.find(c.named), std::string::npos) << err;
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
		if (*c.hidden) {
			EXPECT_EQ(err.find(c.hidden), std::string::npos) << err;
		}
		tunnel_release_plan(&plan);
		plan = tunnel_plan{};
	}
}

/* A name that does not answer (yet) keeps no peer out: the peer goes in
 * without an endpoint and the others as stored.  A name that answers only with
 * addresses no tunnel sends to counts the same. */
TEST_F(TunnelPlan, NameWithoutUsableAnswerLeavesItsPeerWithoutEndpoint)
{
	setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
	struct {
		const char *what, *endpoint, *said;
	} const cases[] = {
		{"a name that does not resolve", "no-such-site.invalid:51820",
		 "qn_s2s.@peer[1].endpoint: cannot resolve the host name 'no-such-site.invalid'"},
		{"a name of this router's own", "localhost:51820",
		 "qn_s2s.@peer[1].endpoint: the peer is set without its endpoint until 'localhost' answers"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string err;
		ASSERT_TRUE(read(interface_section("") +
					 peer_section("\toption endpoint '203.0.113.2:51820'\n", other_peer_key) +
					 nine_peers_at(std::string("\toption endpoint '") + c.endpoint + "'\n"),
				 &err))
			<< err;
		EXPECT_NE(err.find(c.said), std::string::npos) << err;
		EXPECT_EQ(err.find("bad value"), std::string::npos) << err;
		ASSERT_EQ(plan.endpoint_choices.size(), 10u);
		const wg_peer_rec *p = plan.dev->first_peer;
		EXPECT_EQ(p->endpoint.addr.sa_family, AF_INET);
		for (p = p->next_peer; p; p = p->next_peer)
			EXPECT_EQ(p->endpoint.addr.sa_family, 0);
		tunnel_release_plan(&plan);
		plan = tunnel_plan{};
	}
}

TEST_F(TunnelPlan, MissingPackageIsReported)
{
	uci_context *ctx = open();
	testing::internal::CaptureStderr();
	EXPECT_FALSE(tunnel_read_plan(ctx, "wg1", &plan));
	std::string err = testing::internal::GetCapturedStderr();
	/* the store's own reason, as libuci's uci_get_errorstr hands it over */
	std::string why = uci_last_error(ctx);
	uci_free_context(ctx);
	EXPECT_EQ(err, "s2s-tunnel: cannot read the package qn_s2s: " + why + "\n");
}

/* A value past the upper bound is refused at any width of unsigned long,
 * also one just past what unsigned long holds, which a parser that checks
 * after each step would see wrap back into range. */
TEST(TunnelValues, DecimalsNeverWrap)
{
	std::string past_max = std::to_string(ULONG_MAX), two_past_max = past_max;
	past_max.back() += 1; /* ULONG_MAX ends in 5 at either width */
	two_past_max.back() += 2;
	struct {
		std::string text;
		unsigned long lo, hi;
		bool ok;
		unsigned long value;
	} cases[] = {{std::to_string(ULONG_MAX), 0, ULONG_MAX, true, ULONG_MAX},
		     {past_max, 0, ULONG_MAX, false, 0},
		     {two_past_max, 0, ULONG_MAX, false, 0},
		     {"4294967296", 0, 0xffffffffUL, false, 0},
		     {"4294967297", 0, 0xffffffffUL, false, 0},
		     {"42949672950", 0, 0xffffffffUL, false, 0},
		     {"65535", 1, 65535, true, 65535},
		     {"65536", 1, 65535, false, 0},
		     {"0", 1, 65535, false, 0},
		     {"5", 0, 0, false, 0},
		     {"007", 0, 9, true, 7}};
	for (const auto &c : cases) {
		unsigned long v = 12345;
		EXPECT_EQ(parse_decimal(c.text.c_str(), c.lo, c.hi, &v), c.ok) << c.text;
		EXPECT_EQ(v, c.ok ? c.value : 12345ul) << c.text;
	}
}

TEST(TunnelValues, Forms)
{
	struct {
		const char *text;
		bool ok;
		uint32_t mark;
	} marks[] = {{"0", true, 0},	  {"4294967295", true, 0xffffffff}, {"4294967296", false, 0},
		     {"4294967297", false, 0}, {"0xFF", true, 255}, {"0x", false, 0},		    {"0x123456789", false, 0},
		     {"0x1g", false, 0},  {"-1", false, 0},		    {"", false, 0}};
	for (const auto &m : marks) {
		uint32_t v = 0;
		EXPECT_EQ(parse_fwmark(m.text, &v), m.ok) << m.text;
		if (m.ok) {
			EXPECT_EQ(v, m.mark) << m.text;
		}
	}

	struct {
		const char *text;
		const char *canonical; /* nullptr: refused */
	} prefixes[] = {{"10.0.0.1", "10.0.0.1/32"},	  {"10.0.0.1/0", "10.0.0.1/0"}, {"FD00::1", "fd00::1/128"},
			{"fd00::/64", "fd00::/64"},	  {"10.0.0.1/", nullptr},	 {"10.0.0.1/024x", nullptr},
			{"10.0.0.256/24", nullptr},	  {"::1/129", nullptr},		 {" 10.0.0.1", nullptr}};
	for (const auto &p : prefixes) {
		ip_prefix v;
		bool ok = parse_ip_prefix(p.text, &v);
		EXPECT_EQ(ok, p.canonical != nullptr) << p.text;
		if (ok && p.canonical) {
			EXPECT_EQ(ip_prefix_text(v), p.canonical) << p.text;
		}
	}

	struct {
		const char *text;
		const char *shown; /* nullptr: refused */
	} endpoints[] = {{"203.0.113.2:51820", "203.0.113.2:51820"},
			 {"[2001:db8::2]:1", "[2001:db8::2]:1"},
			 {"[::ffff:203.0.113.2]:7", "[::ffff:203.0.113.2]:7"},
			 {"[fe80::1%lo]:51820", "[fe80::1%lo]:51820"},
			 {"[2001:db8::2]51820", nullptr},
			 {"[2001:db8::2]:", nullptr},
			 {":51820", nullptr},
			 {"203.0.113.2:65536", nullptr},
			 {"203.0.113.2:-1", nullptr}};
	for (const auto &e : endpoints) {
		wg_endpoint_rec ep{};
		bool ok = parse_endpoint(e.text, &ep) == endpoint_ok;
		EXPECT_EQ(ok, e.shown != nullptr) << e.text;
		if (ok && e.shown) {
			EXPECT_EQ(wg_format_endpoint(ep), e.shown) << e.text;
		}
	}

	for (const char *name : {"wg1", "wg_s2s", "eth0.2", "abcdefghijklmno"})
		EXPECT_TRUE(valid_ifname(name)) << name;
	for (const char *name : {"", "abcdefghijklmnop", "-wg", "..", "wg 1", "wg1;reboot", "wg/1", "wg\n1"})
		EXPECT_FALSE(valid_ifname(name)) << name;
}

} // namespace
