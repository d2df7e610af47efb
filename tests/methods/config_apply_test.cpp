/* set_config: what it writes, in which order, and what a refusal leaves. */
#include <filesystem>

#include "fixture.h"
#include "methods.h"
#include "uci.h"

using doubles::events;
using doubles::only;
using doubles::plan;

namespace {

// Three peers and a value for each interface option, all different from those in
// three_peer_request. The global section is there to show that an apply leaves it alone.
const std::string stored_tunnel = "config global 'global'\n\toption enable '1'\n"
				  "config interface 'wg1'\n"
				  "\toption private_key 'OLDKEY'\n\toption mtu '1400'\n"
				  "\toption metric '5'\n\toption fwmark '7'\n\toption listen_port '1000'\n"
				  "\tlist address '10.9.9.9/24'\n"
				  "config peer\n\toption public_key 'a'\n"
				  "config peer\n\toption public_key 'b'\n"
				  "config peer\n\toption public_key 'c'\n";
// The role starts as server, so the client that three_peer_request leads to is a visible change.
const std::string stored_role = "config cloud_services 's2s'\n\toption name 's2s'\n"
				"\toption role 'server'\n";

/* The first without endpoint or keep-alive, the second with an endpoint, the
 * third with both. */
const char three_peer_request[] = R"({
	"interface": { "private_key": "NEWKEY", "mtu": "1420",
		       "address": ["10.0.0.1/24", "fd00::1/64"] },
	"peer": [
		{ "public_key": "P1", "allowed_ips": ["10.1.0.0/16", "10.2.0.0/16"] },
		{ "public_key": "P2", "endpoint": "198.51.100.2:51820" },
		{ "public_key": "P3", "endpoint": "198.51.100.3:51820", "keepalive": "10",
		  "preshared_key": "PSK" }
	]})";

/* A request with n peers, each with a key, an endpoint and an allowed IP. */
std::string request_with_peers(size_t n)
{
	std::string r = R"({"interface": {"address": ["10.0.0.1/24"]}, "peer": [)";
	for (size_t i = 0; i < n; i++) {
		r += i ? "," : "";
		r += R"({"public_key": "K)" + std::to_string(i) + R"(", "endpoint": "198.51.100.1:51820",)" +
		     R"( "allowed_ips": ["10.1.0.0/16"]})";
	}
	return r + "]}";
}

class ConfigApply : public methods_test {
protected:
	void SetUp() override
	{
		methods_test::SetUp();
		write_file("qn_s2s", stored_tunnel);
		write_file("qnconfig", stored_role);
		// The tests that reset the doubles and then move the LAN set this again after the reset.
		plan.model = "tq230";
	}

	/* Runs set_config on the request text; the response stays in resp. */
	void run(const std::string &request, json_ref &resp)
	{
		json_ref req(parse(request));
		// The return value is 0 for refusals as well. Callers look at resp: an empty object is
		// success, otherwise it carries err_code and err_msg.
		EXPECT_EQ(set_config(req, resp), 0);
	}
};

TEST_F(ConfigApply, ThreePeersAfterDeletingTheStoredOnesThenOneCommitEachPackage)
{
	json_ref resp;
	run(three_peer_request, resp);
	EXPECT_EQ(json_object_size(resp), 0u);
	EXPECT_EQ(events, (strings{
		"exists /etc/config/qn_s2s",
		"init h1",
		"count h1 qn_s2s.@peer", /* loads the package */
		"count h1 qn_s2s.@peer",
		"delete h1 qn_s2s.@peer[2]",
		"delete h1 qn_s2s.@peer[1]",
		"delete h1 qn_s2s.@peer[0]",
		"delete h1 qn_s2s.wg1.mtu",
		"delete h1 qn_s2s.wg1.metric",
		"delete h1 qn_s2s.wg1.fwmark",
		"delete h1 qn_s2s.wg1.listen_port",
		"delete h1 qn_s2s.wg1.address",
		"set h1 qn_s2s.wg1=interface",
		"set h1 qn_s2s.wg1.private_key=NEWKEY",
		"set h1 qn_s2s.wg1.mtu=1420",
		"set h1 qn_s2s.wg1.metric=80",
		"add_list h1 qn_s2s.wg1.address+=10.0.0.1/24",
		"add_list h1 qn_s2s.wg1.address+=fd00::1/64",
		"add_section h1 peer",
		"uci_set h1 public_key=P1",
		"uci_add_list h1 allowed_ips+=10.1.0.0/16",
		"uci_add_list h1 allowed_ips+=10.2.0.0/16",
		"add_section h1 peer",
		"uci_set h1 public_key=P2",
		"uci_set h1 endpoint=198.51.100.2:51820",
		"uci_set h1 keepalive=25",
		"add_section h1 peer",
		"uci_set h1 public_key=P3",
		"uci_set h1 endpoint=198.51.100.3:51820",
		"uci_set h1 keepalive=25",
		"uci_set h1 keepalive=10",
		"uci_set h1 preshared_key=PSK",
		"commit h1 qn_s2s",
		"sync",
		"exists /etc/config/qnconfig",
		"set h1 qnconfig.s2s=cloud_services",
		"set h1 qnconfig.s2s.name=s2s",
		"set h1 qnconfig.s2s.role=client",
		"commit h1 qnconfig",
		"sync",
		"fork_exec sleep 2; ubus call mqtt notify",
		"free h1",
	}));
}

TEST_F(ConfigApply, ThreePeersAreStoredInOrderWithTheirKeepalives)
{
	json_ref resp;
	run(three_peer_request, resp);
	EXPECT_EQ(count("qn_s2s.@peer"), 3);
	EXPECT_EQ(get("qn_s2s.@peer[0].public_key"), "P1");
	EXPECT_EQ(get("qn_s2s.@peer[0].keepalive"), std::nullopt);
	EXPECT_EQ(get("qn_s2s.@peer[0].endpoint"), std::nullopt);
	EXPECT_EQ(list("qn_s2s.@peer[0].allowed_ips"), (strings{ "10.1.0.0/16", "10.2.0.0/16" }));
	EXPECT_EQ(get("qn_s2s.@peer[1].public_key"), "P2");
	EXPECT_EQ(get("qn_s2s.@peer[1].keepalive"), "25");
	EXPECT_EQ(get("qn_s2s.@peer[2].public_key"), "P3");
	EXPECT_EQ(get("qn_s2s.@peer[2].keepalive"), "10");
	EXPECT_EQ(get("qn_s2s.@peer[2].preshared_key"), "PSK");
	EXPECT_EQ(get("qn_s2s.wg1.private_key"), "NEWKEY");
	EXPECT_EQ(get("qn_s2s.wg1.mtu"), "1420");
	EXPECT_EQ(get("qn_s2s.wg1.metric"), "80");
	EXPECT_EQ(get("qn_s2s.wg1.fwmark"), std::nullopt);
	EXPECT_EQ(get("qn_s2s.wg1.listen_port"), std::nullopt);
	EXPECT_EQ(list("qn_s2s.wg1.address"), (strings{ "10.0.0.1/24", "fd00::1/64" }));
	EXPECT_EQ(get("qn_s2s.global.enable"), "1");
	EXPECT_EQ(get("qnconfig.s2s"), "cloud_services");
	EXPECT_EQ(get("qnconfig.s2s.name"), "s2s");
	EXPECT_EQ(get("qnconfig.s2s.role"), "client");
}

TEST_F(ConfigApply, LeftOutOptionsGoTheStoredKeyStaysAndNoPeersMakeAServer)
{
	write_file("qnconfig", "config cloud_services 's2s'\n\toption role 'client'\n");
	json_ref resp;
	run(R"({"interface": {"address": [], "fwmark": "3"}, "peer": []})", resp);
	EXPECT_EQ(json_object_size(resp), 0u);
	EXPECT_EQ(get("qn_s2s.wg1.private_key"), "OLDKEY");
	EXPECT_EQ(get("qn_s2s.wg1.mtu"), std::nullopt);
	EXPECT_EQ(get("qn_s2s.wg1.metric"), "80");
	EXPECT_EQ(get("qn_s2s.wg1.fwmark"), "3");
	EXPECT_EQ(get("qn_s2s.wg1.listen_port"), std::nullopt);
	EXPECT_EQ(list("qn_s2s.wg1.address"), strings{});
	EXPECT_EQ(count("qn_s2s.@peer"), 0);
	EXPECT_EQ(get("qnconfig.s2s.role"), "server");
}

/* The store can keep no empty option (setting '' removes one, and the
 * router's reads a file's option NAME '' as none), so an empty text counts
 * as not given: the stored key stays, the defaults apply, and both stores
 * end with the same package.  Empty list entries are entries on both. */
TEST_F(ConfigApply, EmptyTextsCountAsNotGiven)
{
	json_ref resp;
	run(R"({"interface": {"private_key": "", "mtu": "", "metric": "", "fwmark": "", "listen_port": "",
			      "address": [""]},
		"peer": [{"public_key": "", "endpoint": "", "keepalive": "", "preshared_key": "",
			  "allowed_ips": [""]},
			 {"public_key": "P", "endpoint": "198.51.100.2:51820", "keepalive": "",
			  "preshared_key": ""}]})",
	    resp);
	EXPECT_EQ(json_object_size(resp), 0u);
	EXPECT_EQ(get("qn_s2s.wg1.private_key"), "OLDKEY");
	EXPECT_EQ(get("qn_s2s.wg1.metric"), "80");
	for (const char *absent : { "qn_s2s.wg1.mtu", "qn_s2s.wg1.fwmark", "qn_s2s.wg1.listen_port",
				    "qn_s2s.@peer[0].public_key", "qn_s2s.@peer[0].endpoint",
				    "qn_s2s.@peer[0].keepalive", "qn_s2s.@peer[0].preshared_key",
				    "qn_s2s.@peer[1].preshared_key" })
		EXPECT_EQ(get(absent), std::nullopt) << absent;
	EXPECT_EQ(list("qn_s2s.wg1.address"), strings{ "" });
	EXPECT_EQ(list("qn_s2s.@peer[0].allowed_ips"), strings{ "" });
	EXPECT_EQ(get("qn_s2s.@peer[1].keepalive"), "25");
	EXPECT_EQ(get("qnconfig.s2s.role"), "client");
	/* no option line that the router's library would read as none */
	const std::string text = read_file("qn_s2s");
	for (size_t at = text.find("\toption "); at != std::string::npos; at = text.find("\toption ", at + 1))
		EXPECT_NE(text.compare(text.find('\n', at) - 2, 2, "''"), 0) << text;
}

TEST_F(ConfigApply, OnlyJsonTrueRestartsAndBeforeTheRoleIsWritten)
{
	struct {
		const char *restart;
		bool starts;
	} cases[] = {
		{ nullptr, false }, { "\"true\"", false }, { "false", false },
		{ "1", false },	    { "true", true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.restart ? c.restart : "absent");
		doubles::reset();
		std::string req = R"({"interface": {"address": []}, "peer": [])";
		if (c.restart)
			req += std::string(R"(, "restart": )") + c.restart;
		json_ref resp;
		run(req + "}", resp);
		strings expected = { "commit h1 qn_s2s", "sync" };
		if (c.starts) {
			expected.insert(expected.end(), {
				"init h2", "commit h2 qn_s2s", "sync", "free h2",
				"fork_exec sleep 2; /etc/init.d/qn_s2s start" });
		}
		expected.insert(expected.end(), {
			"commit h1 qnconfig", "sync",
			"fork_exec sleep 2; ubus call mqtt notify", "free h1" });
		EXPECT_EQ(only({ "init h2", "commit", "sync", "free", "fork_exec" }), expected);
	}
}

TEST_F(ConfigApply, AMissingServiceScriptOnRestartIsReportedYetTheMethodFinishes)
{
	plan.missing_files = { "/etc/init.d/qn_s2s" };
	json_ref resp;
	run(R"({"interface": {"address": []}, "peer": [], "restart": true})", resp);
	EXPECT_EQ(error_of(resp), 20001035);
	EXPECT_EQ(only({ "commit", "fork_exec" }),
		  (strings{ "commit h1 qn_s2s", "commit h1 qnconfig",
			    "fork_exec sleep 2; ubus call mqtt notify" }));
}

TEST_F(ConfigApply, RefusalsReportTheirErrorAndLeaveEveryFileByteForByte)
{
	struct {
		const char *name;
		std::string request;
		long long code;
		strings order;
		void (*arrange)();
	} cases[] = {
		{ "unsafe", R"({"interface": {"address": [], "mtu": "1;reboot"}, "peer": []})",
		  20001013, { "err_msg", "err_code" }, nullptr },
		{ "no package file", R"({"interface": {"address": []}, "peer": []})", 20001035,
		  { "err_code", "err_msg" }, [] { plan.missing_files = { "/etc/config/qn_s2s" }; } },
		{ "no store", R"({"interface": {"address": []}, "peer": []})", 20001036,
		  { "err_code", "err_msg" }, [] { plan.store_fails = true; } },
		{ "no interface", R"({"peer": []})", 20001012, { "err_code", "err_msg" }, nullptr },
		{ "interface not an object", R"({"interface": "x", "peer": []})", 20001012,
		  { "err_code", "err_msg" }, nullptr },
		{ "no address", R"({"interface": {"mtu": "1280"}, "peer": []})", 20001012,
		  { "err_code", "err_msg" }, nullptr },
		{ "no peer", R"({"interface": {"address": ["10.0.0.1/24"], "mtu": "1280"}})",
		  20001012, { "err_code", "err_msg" }, nullptr },
		{ "more peers than a request may bring", request_with_peers(1001), 20001012,
		  { "err_code", "err_msg" }, nullptr },
	};
	const strings before = snapshot();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		doubles::reset();
		if (c.arrange)
			c.arrange();
		json_ref resp;
		run(c.request, resp);
		EXPECT_EQ(error_of(resp), c.code);
		EXPECT_EQ(member_names(resp), c.order);
		EXPECT_EQ(only({ "commit", "sync", "fork_exec", "system" }), strings{});
		EXPECT_EQ(only({ "init h" }).size(), only({ "free" }).size());
		EXPECT_EQ(snapshot(), before);
	}
}

TEST_F(ConfigApply, LanIpIsPassedOnInCanonicalFormThenTheConnectCommand)
{
	struct {
		const char *name;
		const char *lan_ip;
		const char *stored; /* nullptr: no LAN change, notify instead */
		const char *peers = "[]";
		strings held_by_lan = {}; /* addresses br-lan holds already */
	} cases[] = {
		{ "ipv4", R"("192.168.2.1")", "192.168.2.1" },
		/* the same address again: the LAN's own is no clash */
		{ "held by br-lan already", R"("192.168.2.1")", "192.168.2.1", "[]", { "192.168.2.1" } },
		/* a peer that carries everything leaves the LAN's narrower route */
		{ "beside a default route", R"("192.168.2.1")", "192.168.2.1",
		  R"([{"allowed_ips": ["0.0.0.0/0", "::/0"]}])" },
		{ "ipv4 next to the multicast range", R"("223.255.255.1")", "223.255.255.1" },
		{ "ipv6 long form", R"("fd00:0:0:0::0001")", "fd00::1" },
		{ "ipv4-mapped", R"("::ffff:192.0.2.1")", "::ffff:192.0.2.1" },
		{ "empty", R"("")", nullptr },
		{ "not a string", "42", nullptr },
		{ "null", "null", nullptr },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		doubles::reset();
		plan.model = "tq230";
		for (const std::string &a : c.held_by_lan)
			plan.interface_addresses.push_back({ "br-lan", a });
		json_ref resp;
		run(std::string(R"({"interface": {"address": []}, "peer": )") + c.peers + R"(, "lan_ip": )" +
			    c.lan_ip + "}",
		    resp);
		EXPECT_EQ(json_object_size(resp), 0u);
		strings expected;
		if (c.stored) {
			expected = {
				"commit h1 qnconfig",
				"init h2",
				std::string("set h2 network.lan.ipaddr=") + c.stored,
				std::string("set h2 dhcp.localhost.ip=") + c.stored,
				"commit h2 network",
				"commit h2 dhcp",
				"free h2",
				"fork_exec sleep 1; /etc/init.d/network restart; /etc/init.d/qn_tertf restart",
				"fork_exec sleep 15; /etc/init.d/dnsmasq restart",
				"fork_exec sleep 2; ubus call mqtt connnect",
				"free h1",
			};
		} else {
			expected = { "commit h1 qnconfig", "fork_exec sleep 2; ubus call mqtt notify",
				     "free h1" };
		}
		EXPECT_EQ(only({ "commit h1 qnconfig", "init h2", "set h2", "commit h2", "free",
				 "fork_exec" }),
			  expected);
		if (c.stored) {
			EXPECT_EQ(get("network.lan.ipaddr"), c.stored);
			EXPECT_EQ(get("dhcp.localhost.ip"), c.stored);
		}
	}
}

/* Text that is no address, addresses that no LAN interface can carry (in
 * any form), and addresses that clash with the tunnel or with another
 * interface of the router. */
TEST_F(ConfigApply, ALanIpThatNoLanCanUseIsRefusedAfterBothCommits)
{
	const char *refused[] = {
		"192.168.300.1", "0.0.0.0", "255.255.255.255", "224.0.0.1", "239.255.255.255",
		"127.0.0.1", "127.255.0.9", "::", "::1", "ff02::1",
		/* refused IPv4 addresses in their IPv4-mapped forms */
		"::ffff:127.0.0.1", "::ffff:7f00:1", "::ffff:0.0.0.0", "::ffff:224.0.0.1",
		/* the tunnel's own addresses and prefixes, a peer's allowed IPs */
		"10.0.0.1", "10.0.0.200", "fd00::1", "fd00::abcd", "10.2.3.4",
		/* the router's WAN address, and the running tunnel's */
		"203.0.113.5", "10.9.0.1",
	};
	for (const char *lan_ip : refused) {
		SCOPED_TRACE(lan_ip);
		doubles::reset();
		plan.interface_addresses = { { "wan", "203.0.113.5" }, { "wg1", "10.9.0.1" },
					     { "br-lan", "192.168.1.1" } };
		json_ref resp;
		run(std::string(three_peer_request)
			    .insert(1, std::string(R"("lan_ip": ")") + lan_ip + R"(", "restart": true,)"),
		    resp);
		EXPECT_EQ(error_of(resp), 20001012);
		EXPECT_EQ(member_names(resp), (strings{ "err_msg", "err_code" }));
		EXPECT_EQ(only({ "commit", "fork_exec", "free", "set h3" }),
			  (strings{ "commit h1 qn_s2s", "commit h2 qn_s2s", "free h2",
				    "fork_exec sleep 2; /etc/init.d/qn_s2s start", "commit h1 qnconfig",
				    "free h1" }));
		EXPECT_EQ(get("qn_s2s.@peer[2].public_key"), "P3");
		EXPECT_EQ(get("qnconfig.s2s.role"), "client");
		EXPECT_EQ(get("network.lan.ipaddr"), "192.168.1.1");
	}
}

/* A commit the store cannot write (here refused by the double, or failed by
 * the disk under the real store) is reported, and nothing that depends on
 * it follows: a tunnel that was not stored is not restarted, declared or
 * announced; a role that was not stored moves no LAN and tells nobody. */
TEST_F(ConfigApply, ACommitTheStoreCannotWriteIsReportedAndWhatFollowsItIsSkipped)
{
	const strings tunnel_not_stored = { "init h1", "commit h1 qn_s2s", "sync", "free h1" };
	const strings role_not_stored = {
		"init h1", "commit h1 qn_s2s", "sync",
		"init h2", "commit h2 qn_s2s", "sync", "free h2",
		"fork_exec sleep 2; /etc/init.d/qn_s2s start",
		"commit h1 qnconfig", "sync", "free h1",
	};
	const strings switch_not_stored = {
		"init h1", "commit h1 qn_s2s", "sync",
		"init h2", "commit h2 qn_s2s", "sync", "free h2", "free h1",
	};
	struct {
		const char *name;
		const char *package;
		bool through_disk; /* the real store's fsync fails, not the double */
		int refusal;       /* the double's answer */
		const strings *expected;
	} cases[] = {
		{ "tunnel refused", "qn_s2s", false, -1, &tunnel_not_stored },
		{ "tunnel refused with the router's UCI_ERR_IO", "qn_s2s", false, UCI_ERR_IO, &tunnel_not_stored },
		{ "tunnel's fsync fails", "qn_s2s", true, -1, &tunnel_not_stored },
		{ "role refused", "qnconfig", false, -1, &role_not_stored },
		{ "role refused with the router's UCI_ERR_MEM", "qnconfig", false, UCI_ERR_MEM, &role_not_stored },
		{ "role's fsync fails", "qnconfig", true, -1, &role_not_stored },
		/* the restart's switch: nothing started, no role, no LAN move */
		{ "restart's switch refused", "h2 qn_s2s", false, -1, &switch_not_stored },
	};
	const std::string request = std::string(three_peer_request)
					    .insert(1, R"("lan_ip": "192.168.2.1", "restart": true,)");
	const strings before = snapshot();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file("qn_s2s", stored_tunnel);
		doubles::reset();
		plan.model = "tq230";
		(c.through_disk ? plan.failing_fsyncs : plan.refused_commits) = { c.package };
		plan.refusal = c.refusal;
		json_ref resp;
		run(request, resp);
		EXPECT_EQ(error_of(resp), 20001036);
		EXPECT_EQ(member_names(resp), (strings{ "err_code", "err_msg" }));
		EXPECT_EQ(only({ "init", "commit", "sync", "free", "fork_exec", "system" }),
			  *c.expected);
		const strings now = snapshot();
		/* qn_s2s first, qnconfig second: only a stored tunnel is new. */
		EXPECT_EQ(now[1], before[1]);
		EXPECT_EQ(strings(now.begin() + 2, now.end()), strings(before.begin() + 2, before.end()));
		if (c.expected == &tunnel_not_stored) {
			EXPECT_EQ(now[0], before[0]);
		} else {
			EXPECT_EQ(get("qn_s2s.@peer[2].public_key"), "P3");
		}
	}
}

/* A peer section the store will not add refuses the whole request: a tunnel
 * stored without one of its peers would come up short of it. */
TEST_F(ConfigApply, APeerSectionTheStoreWillNotAddStoresNothing)
{
	write_file("qn_s2s", stored_tunnel);
	const std::string before = read_file("qn_s2s");
	plan.failing_add_section = 2;
	json_ref resp;
	run(three_peer_request, resp);
	EXPECT_EQ(error_of(resp), 20001036);
	EXPECT_EQ(only({ "add_section", "commit", "fork_exec" }),
		  (strings{ "add_section h1 peer", "add_section h1 peer" }));
	EXPECT_EQ(read_file("qn_s2s"), before);
}

/* Commits that replaced their files but could not sync the directory have
 * stored what they wrote: the method goes on as after any stored commit. */
TEST_F(ConfigApply, CommitsWrittenButNotYetDurableCountAsStored)
{
	plan.failing_dir_fsync = true;
	json_ref resp;
	run(std::string(three_peer_request).insert(1, R"("lan_ip": "192.168.2.1", "restart": true,)"), resp);
	EXPECT_EQ(json_object_size(resp), 0u);
	EXPECT_EQ(only({ "fork_exec" }),
		  (strings{ "fork_exec sleep 2; /etc/init.d/qn_s2s start",
			    "fork_exec sleep 1; /etc/init.d/network restart; /etc/init.d/qn_tertf restart",
			    "fork_exec sleep 15; /etc/init.d/dnsmasq restart",
			    "fork_exec sleep 2; ubus call mqtt connnect" }));
	EXPECT_EQ(get("qn_s2s.@peer[2].public_key"), "P3");
	EXPECT_EQ(get("qn_s2s.global.enable"), "1");
	EXPECT_EQ(get("qnconfig.s2s.role"), "client");
	EXPECT_EQ(get("network.lan.ipaddr"), "192.168.2.1");
}

/* A router without the cloud settings' package has no role to declare: the
 * tunnel is stored and restarted, the LAN moved and the change announced,
 * and no package is made up for it. */
TEST_F(ConfigApply, WithoutACloudSettingsPackageTheRoleIsSkippedAndTheRestDone)
{
	std::filesystem::remove(path("qnconfig"));
	plan.missing_files = { "/etc/config/qnconfig" };
	json_ref resp;
	run(std::string(three_peer_request).insert(1, R"("lan_ip": "192.168.2.1", "restart": true,)"), resp);
	EXPECT_EQ(json_object_size(resp), 0u);
	EXPECT_EQ(only({ "fork_exec", "set h1 qnconfig", "commit h1 qnconfig" }),
		  (strings{ "fork_exec sleep 2; /etc/init.d/qn_s2s start",
			    "fork_exec sleep 1; /etc/init.d/network restart; /etc/init.d/qn_tertf restart",
			    "fork_exec sleep 15; /etc/init.d/dnsmasq restart",
			    "fork_exec sleep 2; ubus call mqtt connnect" }));
	EXPECT_EQ(get("qn_s2s.@peer[2].public_key"), "P3");
	EXPECT_EQ(get("network.lan.ipaddr"), "192.168.2.1");
	EXPECT_FALSE(std::filesystem::exists(path("qnconfig")));
}

} // namespace
