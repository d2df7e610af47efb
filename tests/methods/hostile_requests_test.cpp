/*
 * Hostile requests through rpc-host, the real module and the real store.
 *
 * The test process enters a mount namespace of its own and lays writable
 * overlays over /etc and /usr/bin, so that /etc/config, /etc/init.d/qn_s2s and
 * /usr/bin/echo_server are the module's real paths without touching the
 * machine.  rpc-host runs with a preloaded library that records every command
 * the module would start and runs none of them.  For each request: no crash,
 * the documented error or a success, only the expected packages rewritten
 * (every refusal leaves every file byte for byte as it was), nothing else
 * left in /etc/config, and no command line that is not one of the module's
 * own fixed lines or a line carrying a validated port.
 */
#include <unistd.h>

#include <jansson.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "command_log.h"
#include "package_parses.h"
#include "run_program.h"
#include "store_snapshot.h"
#include "uci_store.h"

namespace {

constexpr long err_none = 0, err_11 = 20001011, err_12 = 20001012, err_13 = 20001013;
constexpr int exit_ok = 0, exit_err = 1, exit_usage = 2;

/* The store every case starts from. */
const store_texts fixture = {
	{"qn_s2s", "config global 'global'\n"
		   "\toption enable '0'\n"
		   "\n"
		   "config interface 'wg1'\n"
		   "\toption private_key 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk='\n"
		   "\toption metric '80'\n"
		   "\toption mtu '1420'\n"
		   "\tlist address '10.9.0.1/24'\n"
		   "\n"
		   "config peer\n"
		   "\toption public_key 'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg='\n"
		   "\toption endpoint '198.51.100.7:51820'\n"
		   "\toption keepalive '25'\n"
		   "\tlist allowed_ips '10.9.0.2/32'\n"},
	{"firewall", "config zone 'wan'\n"
		     "\toption name 'wan'\n"
		     "\toption input 'REJECT'\n"
		     "\n"
		     "config rule 's2s_rule_udp'\n"
		     "\toption name 'Allow S2S UDP'\n"
		     "\toption dest_port '51820'\n"
		     "\toption proto 'udp'\n"
		     "\toption src 'wan'\n"
		     "\toption target 'ACCEPT'\n"},
	{"qnconfig", "config cloud_services 's2s'\n"
		     "\toption name 's2s'\n"
		     "\toption role 'client'\n"},
	{"network", "config interface 'lan'\n"
		    "\toption proto 'static'\n"
		    "\toption ipaddr '192.168.8.1'\n"
		    "\toption netmask '255.255.255.0'\n"},
	{"dhcp", "config dnsmasq 'localhost'\n"
		 "\toption ip '192.168.8.1'\n"},
};

/* The module's own command lines: fixed ones, and the two that carry a port
 * (digits only), each cut to 127 characters as the module's buffer cuts it. */
const std::set<std::string> fixed_commands = {
	"fork_exec\tsleep 2; /etc/init.d/qn_s2s start",
	"fork_exec\tsleep 2; /etc/init.d/qn_s2s stop",
	"fork_exec\tsleep 2; ubus call mqtt connnect",
	"fork_exec\tsleep 2; ubus call mqtt notify",
	"fork_exec\tsleep 2;swconfig dev switch0 set reset;/etc/init.d/network restart",
	"fork_exec\tsleep 1; /etc/init.d/network restart; /etc/init.d/qn_tertf restart",
	"fork_exec\tsleep 15; /etc/init.d/dnsmasq restart",
	"system\trm /tmp/dhcp.leases",
	"popen\twg show wg1",
	"popen\tiptables -S zone_wan_input | grep -F -e \"Allow S2S UDP\"",
	"switch_reset",
};
const std::vector<std::pair<std::string, std::string>> port_commands = {
	{"S2S_ECHO_SERVER=1 /usr/bin/echo_server -p ", " -f"},
	{"iptables -I zone_wan_input -p udp -m udp --dport ",
	 " -m comment --comment \"Allow S2S UDP\" -j ACCEPT"},
};

bool is_port_command(const std::string &line)
{
	const std::string kind = "system\t";
	if (line.compare(0, kind.size(), kind) != 0)
		return false;
	std::string cmd = line.substr(kind.size());
	for (const auto &[prefix, suffix] : port_commands) {
		if (cmd.compare(0, prefix.size(), prefix) != 0)
			continue;
		size_t end = cmd.find_first_not_of("0123456789", prefix.size());
		std::string digits = cmd.substr(prefix.size(), end - prefix.size());
		if (!digits.empty() && cmd == (prefix + digits + suffix).substr(0, 127))
			return true;
	}
	return false;
}

/* What a case may leave behind besides its result. */
struct stored_check {
	enum kind { value, absent, list_length, section_count } what;
	std::string path; /* a UCI path; for section_count "pkg.@type" */
	std::string expect;
};

struct hostile_case {
	std::string name;
	std::string method;
	std::string request; /* sent on standard input, byte for byte */
	int exit_status;
	long err_code;
	std::set<std::string> may_change; /* packages the case may rewrite */
	std::vector<stored_check> stored = {};
	std::vector<std::string> must_run = {};	/* records that must appear */
	std::vector<std::string> must_not_run = {}; /* records that must not */
};

/* A valid configuration with one piece replaced: fields are raw JSON. */
struct config_parts {
	std::string private_key = "\"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\"";
	std::string address = "[\"10.9.0.1/24\"]";
	std::string interface_extra;
	std::string peer = "[{\"public_key\":\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\","
			   "\"endpoint\":\"203.0.113.5:51820\",\"allowed_ips\":[\"10.9.0.2/32\"]}]";
	std::string extra;
};

std::string config(const config_parts &p)
{
	return "{\"interface\":{\"private_key\":" + p.private_key + ",\"address\":" + p.address +
	       p.interface_extra + "},\"peer\":" + p.peer + p.extra + "}";
}

std::string with_peer(const std::string &peer)
{
	config_parts p;
	p.peer = peer;
	return config(p);
}

std::string with_key(const std::string &json_text)
{
	config_parts p;
	p.private_key = json_text;
	return config(p);
}

std::string with_extra(const std::string &extra)
{
	config_parts p;
	p.extra = "," + extra;
	return config(p);
}

std::string nested_arrays(int depth, const std::string &core)
{
	return std::string(static_cast<size_t>(depth), '[') + core + std::string(static_cast<size_t>(depth), ']');
}

std::string nested_objects(int depth, const std::string &core)
{
	std::string s;
	for (int i = 0; i < depth; ++i)
		s += "{\"n\":";
	return s + core + std::string(static_cast<size_t>(depth), '}');
}

std::string string_array(size_t n, const std::function<std::string(size_t)> &item)
{
	std::string s = "[";
	for (size_t i = 0; i < n; ++i)
		s += (i ? ",\"" : "\"") + item(i) + "\"";
	return s + "]";
}

std::string many_peers(size_t n)
{
	std::string s = "[";
	for (size_t i = 0; i < n; ++i) {
		char buf[160];
		std::snprintf(buf, sizeof buf,
			      "%s{\"public_key\":\"peer%zu\",\"allowed_ips\":[\"10.%zu.%zu.0/24\"]}",
			      i ? "," : "", i, i / 256 % 256, i % 256);
		s += buf;
	}
	return s + "]";
}

const std::set<std::string> none = {};
const std::set<std::string> tunnel = {"qn_s2s", "qnconfig"};
const std::set<std::string> tunnel_and_lan = {"qn_s2s", "qnconfig", "network", "dhcp"};

/* Shell and UCI metacharacters, each refused wherever it appears. */
const std::vector<std::pair<std::string, std::string>> metacharacters = {
	{"semicolon", "x; reboot"},     {"pipe", "x|nc 10.0.0.1 9"}, {"and", "x&&id"},
	{"dollar_paren", "$(id)"},     {"backquote", "`id`"},       {"blank", "a b"},
	{"tab", "a\\tb"},              {"newline", "a\\nb"},        {"cr", "a\\rb"},
	{"single_quote", "a'b"},       {"double_quote", "a\\\"b"},  {"backslash", "a\\\\b"},
	{"redirect", "a>/etc/passwd"}, {"input", "a</etc/shadow"},  {"glob", "*"},
	{"question", "a?"},            {"bang", "!!"},              {"tilde", "~root"},
	{"hash", "#comment"},          {"braces", "{a,b}"},         {"control", "a\\u0001b"},
	{"delete", "a\\u007fb"},       {"escape", "\\u001b[2J"},    {"latin1", "caf\\u00e9"},
	{"uci_line", "x'\\n\\toption enable '1"},
};

std::vector<hostile_case> build_cases()
{
	std::vector<hostile_case> c;
	const std::string ok_key = config_parts{}.private_key;

	/* Metacharacters in a value, in an allowed IP, deep inside and in a name. */
	for (const auto &[tag, text] : metacharacters) {
		c.push_back({"meta_key_" + tag, "set_config", with_key("\"" + text + "\""), exit_err,
			     err_13, none});
		c.push_back({"meta_allowed_ip_" + tag, "set_config",
			     with_peer("[{\"allowed_ips\":[\"10.0.0.0/8\",\"" + text + "\"]}]"), exit_err,
			     err_13, none});
	}
	c.push_back({"meta_member_name", "set_config", with_extra("\"x;rm -rf /\":1"), exit_err, err_13,
		     none});
	c.push_back({"meta_lan_ip", "set_config", with_extra("\"lan_ip\":\"1.2.3.4;reboot\""), exit_err,
		     err_13, none});
	c.push_back({"meta_deep_object", "set_config",
		     with_extra("\"x\":" + nested_objects(1500, "\"$(reboot)\"")), exit_err, err_13, none});
	c.push_back({"meta_deep_name", "set_config",
		     with_extra("\"x\":" + nested_objects(1500, "{\"a b\":1}")), exit_err, err_13, none});
	c.push_back({"meta_after_megabyte", "set_config",
		     with_key("\"" + std::string(1 << 20, 'A') + ";\""), exit_err, err_13, none});

	/* Values that mean something to the store or to printf: stored as given. */
	for (const auto &[tag, text] : std::vector<std::pair<std::string, std::string>>{
		     {"uci_path", "qn_s2s.@peer[0].public_key"},
		     {"uci_assign", "qn_s2s.global.enable=1"},
		     {"printf", "%s%s%s%n%n%99999999d"},
		     {"brackets", "[[[]]]@@,,"}}) {
		c.push_back({"literal_" + tag, "set_config", with_key("\"" + text + "\""), exit_ok, err_none,
			     tunnel, {{stored_check::value, "qn_s2s.wg1.private_key", text},
				      {stored_check::value, "qn_s2s.global.enable", "0"},
				      {stored_check::section_count, "qn_s2s.@peer", "1"}}});
	}

	/* Missing and mistyped members. */
	c.push_back({"empty_request", "set_config", "{}", exit_err, err_12, none});
	c.push_back({"no_interface", "set_config",
		     "{\"peer\":[{\"public_key\":\"x\"}]}", exit_err, err_12, none});
	for (const auto &[tag, json] : std::vector<std::pair<std::string, std::string>>{
		     {"string", "\"wg1\""}, {"array", "[]"}, {"number", "5"}, {"null", "null"}, {"true", "true"}}) {
		c.push_back({"interface_" + tag, "set_config", "{\"interface\":" + json + ",\"peer\":[]}",
			     exit_err, err_12, none});
	}
	c.push_back({"no_address", "set_config", "{\"interface\":{\"private_key\":" + ok_key + "},\"peer\":[]}",
		     exit_err, err_12, none});
	c.push_back({"no_peer", "set_config", "{\"interface\":{\"address\":[]}}", exit_err, err_12, none});
	c.push_back({"address_string", "set_config",
		     "{\"interface\":{\"address\":\"10.0.0.1/24\"},\"peer\":[]}", exit_ok, err_none, tunnel,
		     {{stored_check::absent, "qn_s2s.wg1.address", ""},
		      {stored_check::value, "qnconfig.s2s.role", "server"}}});
	c.push_back({"address_mixed_types", "set_config",
		     "{\"interface\":{\"address\":[1,null,{},[],\"10.0.0.1/24\",true,1.5]},\"peer\":[]}", exit_ok,
		     err_none, tunnel, {{stored_check::list_length, "qn_s2s.wg1.address", "1"}}});
	c.push_back({"peer_object", "set_config", with_peer("{\"public_key\":\"x\"}"), exit_ok, err_none, tunnel,
		     {{stored_check::section_count, "qn_s2s.@peer", "0"},
		      {stored_check::value, "qnconfig.s2s.role", "server"}}});
	c.push_back({"peer_elements_not_objects", "set_config", with_peer("[1,\"s\",null,[],true]"), exit_ok,
		     err_none, tunnel, {{stored_check::section_count, "qn_s2s.@peer", "5"}}});
	c.push_back({"peer_members_mistyped", "set_config",
		     with_peer("[{\"public_key\":[\"k\"],\"endpoint\":7,\"keepalive\":{},\"preshared_key\":null,"
			       "\"allowed_ips\":\"10.0.0.0/8\"}]"),
		     exit_ok, err_none, tunnel,
		     {{stored_check::section_count, "qn_s2s.@peer", "1"},
		      {stored_check::absent, "qn_s2s.@peer[0].keepalive", ""},
		      {stored_check::absent, "qn_s2s.@peer[0].allowed_ips", ""},
		      {stored_check::value, "qnconfig.s2s.role", "server"}}});
	c.push_back({"key_number", "set_config", with_key("42"), exit_ok, err_none, tunnel,
		     {{stored_check::value, "qn_s2s.wg1.private_key", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="}}});
	{
		config_parts p;
		p.interface_extra = ",\"mtu\":{\"a\":1},\"metric\":[],\"listen_port\":51820";
		c.push_back({"interface_numbers_not_strings", "set_config", config(p), exit_ok, err_none, tunnel,
			     {{stored_check::absent, "qn_s2s.wg1.mtu", ""},
			      {stored_check::value, "qn_s2s.wg1.metric", "80"},
			      {stored_check::absent, "qn_s2s.wg1.listen_port", ""}}});
	}
	for (const auto &[tag, json] : std::vector<std::pair<std::string, std::string>>{
		     {"string", "\"true\""}, {"number", "1"}, {"object", "{\"true\":true}"}}) {
		c.push_back({"restart_" + tag, "set_config", with_extra("\"restart\":" + json), exit_ok, err_none,
			     tunnel, {}, {}, {"fork_exec\tsleep 2; /etc/init.d/qn_s2s start"}});
	}
	c.push_back({"lan_ip_number", "set_config", with_extra("\"lan_ip\":3232235777"), exit_ok, err_none,
		     tunnel, {{stored_check::value, "network.lan.ipaddr", "192.168.8.1"}}});
	c.push_back({"lan_ip_not_an_address", "set_config", with_extra("\"lan_ip\":\"999.1.1.1\""), exit_err,
		     err_12, tunnel, {{stored_check::value, "network.lan.ipaddr", "192.168.8.1"}}, {},
		     {"fork_exec\tsleep 2; ubus call mqtt notify"}});
	c.push_back({"lan_ip_mapped_v6", "set_config", with_extra("\"lan_ip\":\"0:0:0:0:0:ffff:c0a8:0901\""),
		     exit_ok, err_none, tunnel_and_lan,
		     {{stored_check::value, "network.lan.ipaddr", "::ffff:192.168.9.1"},
		      {stored_check::value, "dhcp.localhost.ip", "::ffff:192.168.9.1"}},
		     {"fork_exec\tsleep 2; ubus call mqtt connnect"}});
	c.push_back({"duplicate_members", "set_config",
		     "{\"interface\":{\"address\":[]},\"interface\":{\"address\":[\"10.1.0.1/16\"]},\"peer\":[]}",
		     exit_ok, err_none, tunnel, {{stored_check::list_length, "qn_s2s.wg1.address", "1"}}});

	/* Large inputs: accepted and stored whole. */
	c.push_back({"key_megabyte", "set_config", with_key("\"" + std::string(1 << 20, 'k') + "\""), exit_ok,
		     err_none, tunnel,
		     {{stored_check::value, "qn_s2s.wg1.private_key", std::string(1 << 20, 'k')}}});
	{
		config_parts p;
		p.address = string_array(20000, [](size_t i) {
			return "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1/32";
		});
		/* past the limit on addresses and allowed IPs together */
		c.push_back({"address_twenty_thousand", "set_config", config(p), exit_err, err_12, none});
	}
	c.push_back({"peers_a_thousand", "set_config", with_peer(many_peers(1000)), exit_ok, err_none, tunnel,
		     {{stored_check::section_count, "qn_s2s.@peer", "1000"},
		      {stored_check::value, "qn_s2s.@peer[999].public_key", "peer999"}}});
	/* one more than a request may bring: refused before anything is stored */
	c.push_back({"peers_two_thousand", "set_config", with_peer(many_peers(2000)), exit_err, err_12, none});
	c.push_back({"member_name_100k", "set_config", with_extra("\"" + std::string(100000, 'n') + "\":\"v\""),
		     exit_ok, err_none, tunnel});
	c.push_back({"deep_arrays_in_peer", "set_config",
		     with_peer("[{\"allowed_ips\":" + nested_arrays(1500, "\"10.0.0.0/8\"") + "}]"), exit_ok,
		     err_none, tunnel, {{stored_check::absent, "qn_s2s.@peer[0].allowed_ips", ""}}});

	/* Requests rpc-host must refuse before any method runs. */
	const std::vector<std::pair<std::string, std::string>> not_json = {
		{"raw_ff_byte", with_key("\"abc\xff\"")},
		{"overlong_slash", with_key("\"\xc0\xaf\"")},
		{"truncated_sequence", with_key("\"\xe2\x82\"")},
		{"utf8_surrogate", with_key("\"\xed\xa0\x80\"")},
		{"above_unicode", with_key("\"\xf4\x90\x80\x80\"")},
		{"lone_high_surrogate", with_key("\"\\ud800\"")},
		{"lone_low_surrogate", with_key("\"\\udc00x\"")},
		{"reversed_surrogates", with_key("\"\\udc00\\ud800\"")},
		{"escaped_nul", with_key("\"a\\u0000b\"")},
		{"raw_control_byte", with_key("\"a\x01z\"")},
		{"deep_arrays_3000", with_extra("\"x\":" + nested_arrays(3000, "1"))},
		{"huge_real", with_extra("\"x\":1e999")},
		{"huge_integer", with_extra("\"x\":123456789012345678901234567890")},
		{"trailing_garbage", config({}) + "x"},
		{"unterminated", "{\"interface\":{\"address\":[\"10.0.0.1"},
		{"empty_input", ""},
		{"top_array", "[]"},
		{"top_string", "\"set_config\""},
		{"top_null", "null"},
	};
	for (const auto &[tag, text] : not_json)
		c.push_back({"json_" + tag, "set_config", text, exit_usage, err_none, none});
	for (const auto &[tag, method] : std::vector<std::pair<std::string, std::string>>{
		     {"set_lan_ip", "set_lan_ip"},
		     {"library_function", "wg_key_from_base64"},
		     {"injected_name", "get_status;id"},
		     {"path_name", "../lib/libs2s.so"},
		     {"empty_name", ""},
		     {"libc_function", "system"}}) {
		c.push_back({"method_" + tag, method, "{}", exit_usage, err_none, none});
	}

	/* The port of the echo server. */
	for (const auto &[tag, json, code] : std::vector<std::tuple<std::string, std::string, long>>{
		     {"missing", "{}", err_11},
		     {"number", "{\"port\":800}", err_11},
		     {"null", "{\"port\":null}", err_11},
		     {"array", "{\"port\":[\"800\"]}", err_11},
		     {"empty", "{\"port\":\"\"}", err_11},
		     {"command", "{\"port\":\"80;reboot\"}", err_11},
		     {"substitution", "{\"port\":\"$(reboot)\"}", err_11},
		     {"leading_blank", "{\"port\":\" 80\"}", err_11},
		     {"plus", "{\"port\":\"+80\"}", err_11},
		     {"minus", "{\"port\":\"-1\"}", err_11},
		     {"fullwidth_digits", "{\"port\":\"\\uff18\\uff10\"}", err_11},
		     {"hex", "{\"port\":\"0x50\"}", err_11},
		     {"zero", "{\"port\":\"00\"}", err_12},
		     {"max", "{\"port\":\"65535\"}", err_12},
		     {"wraps_to_80", "{\"port\":\"4294967376\"}", err_12},
		     {"digits_100k", "{\"port\":\"" + std::string(100000, '9') + "\"}", err_12}}) {
		c.push_back({"port_" + tag, "enable_echo_server", json, exit_err, code, none});
	}
	/* Leading zeros keep the value; the text is used as sent, so one that
	 * would not fit the command lines whole is refused as malformed. */
	const std::string padded_port = "0000000080";
	c.push_back({"port_leading_zeros", "enable_echo_server", "{\"port\":\"" + padded_port + "\"}", exit_ok,
		     err_none, {"firewall"}, {{stored_check::value, "firewall.s2s_rule_udp.dest_port", padded_port}},
		     {"system\tS2S_ECHO_SERVER=1 /usr/bin/echo_server -p 0000000080 -f"}});
	c.push_back({"port_zeros_longer_than_a_command", "enable_echo_server",
		     "{\"port\":\"" + std::string(200, '0') + "80\"}", exit_err, err_11, none});

	/* Methods that read nothing from the request ignore whatever it holds. */
	const std::string junk = "{\"port\":\"$(reboot)\",\"restart\":true,\"x\":" + nested_objects(500, "\"`id`\"") +
				 ",\"y\":\"" + std::string(200000, 'y') + "\"}";
	c.push_back({"ignored_start_wg", "start_wg", junk, exit_ok, err_none, {"qn_s2s"},
		     {{stored_check::value, "qn_s2s.global.enable", "1"}},
		     {"fork_exec\tsleep 2; /etc/init.d/qn_s2s start"}});
	c.push_back({"ignored_stop_wg", "stop_wg", junk, exit_ok, err_none, {"qn_s2s"},
		     {{stored_check::value, "qn_s2s.global.enable", "0"}}});
	c.push_back({"ignored_get_status", "get_status", junk, exit_ok, err_none, none, {}, {"popen\twg show wg1"}});
	c.push_back({"ignored_genkey", "generate_wg_genkey", junk, exit_ok, err_none, {"qn_s2s"}});
	c.push_back({"ignored_remove_config", "remove_config", junk, exit_ok, err_none, {"qn_s2s", "qnconfig"},
		     {{stored_check::section_count, "qn_s2s.@peer", "0"}, {stored_check::absent, "qn_s2s.wg1", ""}}});
	return c;
}

/* ---- the sandbox ------------------------------------------------------- */

std::string scratch;
bool sandbox_ready;
std::string sandbox_problem;

class sandbox : public ::testing::Environment {
public:
	void SetUp() override
	{
		/* The init script and echo_server are stand-ins; the recorder
		 * keeps anything from starting them. */
		sandbox_problem = enter_router_sandbox("/tmp/s2s-hostile-XXXXXX", "size=256m,mode=0700", scratch);
		sandbox_ready = sandbox_problem.empty();
	}

	void TearDown() override
	{
		/* The namespace, its mounts and the tmpfs go with this process; the
		 * empty directory it was mounted on is the machine's. */
		if (!scratch.empty())
			drop_router_dirs(scratch);
	}
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new sandbox);

void reset_store()
{
	lay_store(router_config_dir, fixture);
}

/* Where the recorder writes what rpc-host started. */
std::string command_log()
{
	return scratch + "/commands";
}

/* rpc-host on the request, with the recorder preloaded.  The time limit is
 * CTest's (300 s a case), not the runner's. */
run_result run_rpc_host(const std::string &method, const std::string &request)
{
	const std::string log = command_log();
	unlink(log.c_str());
	/* A sanitizer build of rpc-host must tolerate the recorder coming
	 * before its runtime. */
	const char *asan = getenv("ASAN_OPTIONS");
	const std::string asan_options = std::string(asan ? asan : "detect_leaks=1") + ":verify_asan_link_order=0";
	return run_program({RPC_HOST_PATH, "--module", S2S_MODULE_PATH, method, "-"},
			   {std::string("LD_PRELOAD=") + RECORD_LIB_PATH, "S2S_COMMAND_LOG=" + log,
			    "ASAN_OPTIONS=" + asan_options},
			   request, 600 * 1000);
}

/* Reads the store back through a fresh context, as the next caller would. */
std::string check_stored(const stored_check &check)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx)
		return "no store context";
	std::string problem;
	switch (check.what) {
	case stored_check::value: {
		const char *v = qnuci_get(ctx, check.path.c_str());
		if (!v)
			problem = check.path + " is absent";
		else if (check.expect != v)
			problem = check.path + " holds \"" + std::string(v).substr(0, 80) + "\" (" +
				  std::to_string(std::strlen(v)) + " bytes)";
		break;
	}
	case stored_check::absent:
		if (qnuci_get(ctx, check.path.c_str()) || qnuci_get_option(ctx, check.path.c_str()))
			problem = check.path + " is present";
		break;
	case stored_check::list_length: {
		uci_option *o = qnuci_get_option(ctx, check.path.c_str());
		size_t n = 0;
		if (o && o->type == UCI_TYPE_LIST) {
			uci_element *e;
			uci_foreach_element(&o->v.list, e)
				++n;
		}
		if (std::to_string(n) != check.expect)
			problem = check.path + " has " + std::to_string(n) + " entries";
		break;
	}
	case stored_check::section_count: {
		int n = qnuci_section_count(ctx, check.path.c_str());
		if (std::to_string(n) != check.expect)
			problem = check.path + " counts " + std::to_string(n);
		break;
	}
	}
	qnuci_free(ctx);
	return problem;
}

long response_err_code(const std::string &out, std::string *problem)
{
	json_error_t e;
	json_t *r = json_loads(out.c_str(), 0, &e);
	if (!r || !json_is_object(r)) {
		*problem = "the response is not a JSON object: " + out.substr(0, 200);
		json_decref(r);
		return -1;
	}
	json_t *code = json_object_get(r, "err_code");
	long v = err_none;
	if (code && !json_is_integer(code))
		*problem = "err_code is not an integer";
	else if (code)
		v = static_cast<long>(json_integer_value(code));
	if (code && !json_is_string(json_object_get(r, "err_msg")))
		*problem = "err_code without an err_msg string";
	json_decref(r);
	return v;
}

/* Keeps ctest's names short: the case's name instead of its bytes. */
void PrintTo(const hostile_case &hc, std::ostream *os)
{
	*os << hc.name;
}

class HostileRequest : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileRequest, DocumentedOutcomeAndStoreIntact)
{
	if (!sandbox_ready)
		GTEST_SKIP() << sandbox_problem;
	const hostile_case &hc = GetParam();
	reset_store();
	run_result r = run_rpc_host(hc.method, hc.request);

	ASSERT_NE(r.status, -1) << "rpc-host died of a signal\n" << r.err;
	EXPECT_EQ(r.status, hc.exit_status) << "stdout: " << r.out.substr(0, 300) << "\nstderr: " << r.err;
	if (hc.exit_status == exit_usage) {
		EXPECT_FALSE(r.err.empty()) << "a refused request must say why";
		EXPECT_TRUE(r.out.empty()) << r.out;
	} else {
		std::string problem;
		long code = response_err_code(r.out, &problem);
		EXPECT_EQ(problem, "");
		EXPECT_EQ(code, hc.err_code) << r.out.substr(0, 300);
		/* Anything on standard error is rpc-host noting a non-zero result
		 * or a sanitizer speaking. */
		EXPECT_EQ(r.err, "");
	}

	for (const auto &[name, text] : fixture) {
		std::string now = read_file(router_config_dir + "/" + name);
		if (!hc.may_change.count(name))
			EXPECT_EQ(now, text) << "package " << name << " changed";
		else
			EXPECT_TRUE(package_parses(name.c_str())) << "package " << name << " no longer parses";
	}
	std::set<std::string> expected_files;
	for (const auto &entry : fixture)
		expected_files.insert(entry.first);
	EXPECT_EQ(dir_entries(router_config_dir), expected_files) << "stray files in " << router_config_dir;

	std::vector<std::string> cmds = recorded_commands(command_log());
	for (const std::string &line : cmds)
		EXPECT_TRUE(fixed_commands.count(line) || is_port_command(line)) << "foreign command: " << line;
	bool refused = hc.exit_status == exit_usage || (hc.exit_status == exit_err && hc.may_change.empty());
	if (refused) {
		EXPECT_TRUE(cmds.empty()) << "a refused request started " << cmds.front();
	}
	for (const std::string &want : hc.must_run)
		EXPECT_NE(std::find(cmds.begin(), cmds.end(), want), cmds.end()) << want << " did not run";
	for (const std::string &unwanted : hc.must_not_run)
		EXPECT_EQ(std::find(cmds.begin(), cmds.end(), unwanted), cmds.end()) << unwanted << " ran";
	for (const stored_check &check : hc.stored)
		EXPECT_EQ(check_stored(check), "");
}

INSTANTIATE_TEST_SUITE_P(Table, HostileRequest, ::testing::ValuesIn(build_cases()),
			 [](const ::testing::TestParamInfo<hostile_case> &info) { return info.param.name; });

} // namespace
