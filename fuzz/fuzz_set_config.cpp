/*
 * set_config on the real store in a temporary directory.  The input is the
 * request as JSON.  Checked on every input:
 * - the method returns 0 and any error pair is well formed;
 * - a request refused before the tunnel is stored (unsafe, or without
 *   interface, address or peer) leaves every package byte for byte as it was
 *   and starts no command;
 * - an accepted one leaves a package that loads again and holds exactly the
 *   request's interface options, addresses and peers, and the role;
 * - only the fixed command lines are ever started.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "method_harness.h"
#include "qn_utils.h"
#include "uci_store.h"

extern "C" int set_config(json_t *request, json_t *response);

namespace {

const char *const fixed_lines[] = {
	"sleep 2; /etc/init.d/qn_s2s start",
	"sleep 2; ubus call mqtt connnect",
	"sleep 2; ubus call mqtt notify",
	"sleep 2;swconfig dev switch0 set reset;/etc/init.d/network restart",
	"sleep 1; /etc/init.d/network restart; /etc/init.d/qn_tertf restart",
	"sleep 15; /etc/init.d/dnsmasq restart",
	"rm /tmp/dhcp.leases",
};

bool is_fixed(const std::string &line)
{
	for (const char *fixed : fixed_lines)
		if (line == fixed)
			return true;
	return false;
}

/* A member's text as set_config takes it: an empty text counts as not
 * given, as it does on the router's own store. */
const char *text_of(json_t *object, const char *member)
{
	const char *text = json_string_value(json_object_get(object, member));
	return text && *text ? text : nullptr;
}

/* The string elements of a JSON array, in order ("" stands for none). */
std::vector<std::string> strings_of(json_t *array)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < json_array_size(array); ++i)
		if (const char *s = json_string_value(json_array_get(array, i)))
			out.push_back(s);
	return out;
}

std::vector<std::string> list_at(uci_context *ctx, const std::string &path)
{
	std::vector<std::string> out;
	uci_option *o = qnuci_get_option(ctx, path.c_str());
	if (!o)
		return out;
	if (o->type != UCI_TYPE_LIST)
		abort();
	uci_element *e;
	uci_foreach_element(&o->v.list, e)
		out.push_back(e->name);
	return out;
}

void expect_option(uci_context *ctx, const std::string &path, const char *want)
{
	const char *got = qnuci_get(ctx, path.c_str());
	if (!want ? got != nullptr : !got || strcmp(got, want) != 0)
		abort();
}

void check_stored(json_t *request)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx)
		abort();
	uci_package *p = nullptr;
	if (uci_load(ctx, "qn_s2s", &p) != UCI_OK)
		abort();

	json_t *iface = json_object_get(request, "interface");
	expect_option(ctx, "qn_s2s.wg1", "interface");
	const char *key = text_of(iface, "private_key");
	expect_option(ctx, "qn_s2s.wg1.private_key",
		      key ? key : "oA0kdxeUNb7yF/1a0OVWBbl4JZhSDcGk1vlkIa1xtkI=");
	expect_option(ctx, "qn_s2s.wg1.mtu", text_of(iface, "mtu"));
	const char *metric = text_of(iface, "metric");
	expect_option(ctx, "qn_s2s.wg1.metric", metric ? metric : "80");
	expect_option(ctx, "qn_s2s.wg1.fwmark", text_of(iface, "fwmark"));
	expect_option(ctx, "qn_s2s.wg1.listen_port", text_of(iface, "listen_port"));
	if (list_at(ctx, "qn_s2s.wg1.address") != strings_of(json_object_get(iface, "address")))
		abort();

	json_t *peers = json_object_get(request, "peer");
	const size_t n = json_array_size(peers);
	if (uci_section_count(p, "peer") != (int)n)
		abort();
	bool client = false;
	for (size_t i = 0; i < n; ++i) {
		json_t *peer = json_array_get(peers, i);
		const std::string at = "qn_s2s.@peer[" + std::to_string(i) + "].";
		const char *endpoint = text_of(peer, "endpoint");
		const char *keepalive = text_of(peer, "keepalive");
		expect_option(ctx, at + "public_key", text_of(peer, "public_key"));
		expect_option(ctx, at + "endpoint", endpoint);
		expect_option(ctx, at + "keepalive", keepalive ? keepalive : endpoint ? "25" : nullptr);
		expect_option(ctx, at + "preshared_key", text_of(peer, "preshared_key"));
		if (list_at(ctx, at + "allowed_ips") != strings_of(json_object_get(peer, "allowed_ips")))
			abort();
		client = client || endpoint;
	}

	uci_package *q = nullptr;
	if (uci_load(ctx, "qnconfig", &q) != UCI_OK)
		abort();
	expect_option(ctx, "qnconfig.s2s", "cloud_services");
	expect_option(ctx, "qnconfig.s2s.name", "s2s");
	expect_option(ctx, "qnconfig.s2s.role", client ? "client" : "server");
	uci_free_context(ctx);
}

/* The unspecified address, loopback, multicast and the limited broadcast,
 * which set_config refuses as it refuses text that is no address. */
bool no_lan_carries(const qn_ip_addr &addr)
{
	if (addr.family == QN_FAMILY_IPV6) {
		in6_addr a;
		memcpy(&a, addr.addr, sizeof a);
		return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a);
	}
	uint32_t a = (uint32_t)addr.addr[0] << 24 | (uint32_t)addr.addr[1] << 16 |
		     (uint32_t)addr.addr[2] << 8 | addr.addr[3];
	return a == INADDR_ANY || a == INADDR_BROADCAST || a >> 24 == 127 || IN_MULTICAST(a);
}

/* An IPv4-mapped IPv6 address (::ffff:0:0/96) counts as its IPv4 address. */
bool mapped_refused(const qn_ip_addr &addr)
{
	static const uint8_t mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
	if (addr.family != QN_FAMILY_IPV6 || memcmp(addr.addr, mapped, sizeof mapped) != 0)
		return false;
	qn_ip_addr v4 = {};
	v4.family = QN_FAMILY_IPV4;
	memcpy(v4.addr, addr.addr + sizeof mapped, 4);
	return no_lan_carries(v4);
}

/* Whether "ADDRESS" (all its bits) or "ADDRESS/BITS" (BITS 1 or more, in
 * at most three digits) holds addr. */
bool prefix_holds(const char *text, const qn_ip_addr &addr)
{
	const char *slash = strchr(text, '/');
	size_t host_len = slash ? (size_t)(slash - text) : strlen(text);
	if (host_len >= INET6_ADDRSTRLEN)
		return false;
	char host[INET6_ADDRSTRLEN] = {};
	memcpy(host, text, host_len);
	qn_ip_addr p = {};
	if (ip_addr_str_to_bin(host, &p) != 0 || p.family != addr.family)
		return false;
	long most = addr.family == QN_FAMILY_IPV4 ? 32 : 128, bits = most;
	if (slash) {
		const char *digits = slash + 1;
		size_t n = strlen(digits);
		if (n == 0 || n > 3 || strspn(digits, "0123456789") != n)
			return false;
		bits = strtol(digits, nullptr, 10);
	}
	if (bits < 1 || bits > most)
		return false;
	for (long b = 0; b < bits; b++) {
		uint8_t mask = (uint8_t)(0x80 >> (b % 8));
		if ((p.addr[b / 8] & mask) != (addr.addr[b / 8] & mask))
			return false;
	}
	return true;
}

bool any_prefix_holds(json_t *list, const qn_ip_addr &addr)
{
	size_t i;
	json_t *v;
	json_array_foreach(list, i, v) {
		if (json_is_string(v) && prefix_holds(json_string_value(v), addr))
			return true;
	}
	return false;
}

/* A LAN address the tunnel or the far sides already route, or that another
 * interface of this machine holds, is refused too. */
bool clashes(const qn_ip_addr &addr, json_t *request)
{
	if (any_prefix_holds(json_object_get(json_object_get(request, "interface"), "address"), addr))
		return true;
	size_t i;
	json_t *peer;
	json_array_foreach(json_object_get(request, "peer"), i, peer) {
		if (any_prefix_holds(json_object_get(peer, "allowed_ips"), addr))
			return true;
	}
	ifaddrs *all = nullptr;
	if (getifaddrs(&all) != 0)
		return false;
	bool held = false;
	for (ifaddrs *a = all; a && !held; a = a->ifa_next) {
		const sockaddr *sa = a->ifa_addr;
		if (!sa || strcmp(a->ifa_name, "br-lan") == 0)
			continue;
		if (sa->sa_family == AF_INET && addr.family == QN_FAMILY_IPV4)
			held = memcmp(&((const sockaddr_in *)sa)->sin_addr, addr.addr, 4) == 0;
		else if (sa->sa_family == AF_INET6 && addr.family == QN_FAMILY_IPV6)
			held = memcmp(&((const sockaddr_in6 *)sa)->sin6_addr, addr.addr, 16) == 0;
	}
	freeifaddrs(all);
	return held;
}

/* What the request's lan_ip makes of the end of the method. */
enum class lan { none, good, bad, odd };

lan lan_of(json_t *request)
{
	json_t *v = json_object_get(request, "lan_ip");
	if (!v)
		return lan::none;
	if (!json_is_string(v))
		return lan::odd; /* either ignored or refused with 12 */
	const char *text = json_string_value(v);
	if (!*text)
		return lan::none;
	qn_ip_addr addr = {};
	if (ip_addr_str_to_bin(text, &addr) != 0 || no_lan_carries(addr) || mapped_refused(addr) ||
	    clashes(addr, request))
		return lan::bad;
	return lan::good;
}

void check_accepted(json_t *request, long long code)
{
	const lan l = lan_of(request);
	const bool refused_lan = code == 20001012;
	if (code != 0 && !refused_lan)
		abort();
	if (refused_lan ? l != lan::bad && l != lan::odd : l == lan::bad)
		abort();

	int notices = 0;
	for (const harness::command &c : harness::commands()) {
		if (!is_fixed(c.line))
			abort();
		notices += c.line.find("ubus call mqtt") != std::string::npos;
	}
	if (notices != (refused_lan ? 0 : 1))
		abort();
	check_stored(request);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	harness::init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	json_t *request = harness::load_object(data, size);
	if (!request)
		return 0;
	const bool unsafe = is_rce_risk(request) != 0;
	json_t *iface = json_object_get(request, "interface");
	const bool incomplete = !iface || !json_object_get(iface, "address") ||
				!json_object_get(request, "peer");

	const long long code = harness::call(set_config, request);
	if (unsafe || incomplete) {
		harness::check_refused(code, unsafe ? 20001013 : 20001012);
	} else {
		check_accepted(request, code);
	}
	json_decref(request);
	return 0;
}
