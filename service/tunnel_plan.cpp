/* Reading and checking the stored tunnel configuration (see tunnel_plan.h). */
#include "tunnel_plan.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include "shown_text.h"
#include "stored_value.h"
#include "wg_format.h"

bool keys_equal(const wg_key_bytes a, const wg_key_bytes b)
{
	unsigned char diff = 0;
	for (size_t i = 0; i < sizeof(wg_key_bytes); ++i)
		diff |= static_cast<unsigned char>(a[i] ^ b[i]);
	return diff == 0;
}

namespace {

constexpr const char package_name[] = "qn_s2s";

void complain(const std::string &path, const char *what)
{
	std::fprintf(stderr, "s2s-tunnel: %s: %s\n", path.c_str(), what);
}

/* For values that are not secret: the text is shown so that it can be
 * found, on the one line of the message whatever it holds. */
void complain_value(const std::string &path, const char *value, const char *expected)
{
	std::fprintf(stderr, "s2s-tunnel: %s: bad value '%s' (expected %s)\n", path.c_str(), shown_text(value).c_str(),
		     expected);
}

/* A stored number from lo to hi into *v, or a complaint and false. */
bool read_number(const std::string &path, const char *text, unsigned long lo, unsigned long hi,
		 const char *expected, unsigned long *v)
{
	if (parse_decimal(text, lo, hi, v))
		return true;
	complain_value(path, text, expected);
	return false;
}

/* An address or allowed IP into *p, or a complaint and false. */
bool read_prefix(const std::string &path, const char *text, ip_prefix *p)
{
	if (parse_ip_prefix(text, p))
		return true;
	complain_value(path, text, "ADDRESS or ADDRESS/LENGTH, IPv4 or IPv6");
	return false;
}

/* A key into key, or a complaint and false.  A secret key's text is never
 * repeated in a message. */
bool read_key(const std::string &path, const char *text, bool secret, wg_key_bytes key)
{
	if (wg_key_from_base64(key, text) == 0)
		return true;
	if (secret)
		complain(path, "is not a WireGuard key (44 base64 characters)");
	else
		complain_value(path, text, "a WireGuard key (44 base64 characters)");
	return false;
}

/* What the resolver said of one stored endpoint text.  Peers behind one
 * name ask once: with the resolver down, each question waits its timeout. */
struct resolved_text {
	std::string text;
	endpoint_result result;
	std::vector<wg_endpoint_rec> all;
	std::string host;
	int gai;
};

struct endpoint_lookups {
	std::vector<ip_prefix> own; /* the router's own addresses */
	std::vector<resolved_text> seen;
};

const resolved_text &look_up(endpoint_lookups *l, const char *text)
{
	for (const resolved_text &r : l->seen) {
		if (r.text == text)
			return r;
	}
	resolved_text r{text, endpoint_bad_form, {}, {}, 0};
	r.result = parse_endpoint_all(text, &r.all, &r.host, &r.gai);
	l->seen.push_back(r);
	return l->seen.back();
}

/* The usable addresses of an endpoint into *choices, or a complaint and
 * false.  A name that does not resolve is the resolver's fault or the
 * name's, not the form's: it is said, and the peer goes without an
 * endpoint until the name answers.  An address no tunnel may send to is a
 * bad value when stored as such, and a name's answer to pass over when it
 * comes from a name. */
bool read_endpoint(const std::string &path, const char *text, endpoint_lookups *lookups,
		   std::vector<wg_endpoint_rec> *choices, std::string *host)
{
	const resolved_text &r = look_up(lookups, text);
	if (r.result != endpoint_bad_form && !endpoint_is_literal(text))
		*host = r.host;
	switch (r.result) {
	case endpoint_ok:
		break;
	case endpoint_unresolved:
		std::fprintf(stderr,
			     "s2s-tunnel: %s: cannot resolve the host name '%s' (%s); the peer is set without "
			     "its endpoint until the name resolves\n",
			     path.c_str(), r.host.c_str(), r.gai ? gai_strerror(r.gai) : "no IPv4 or IPv6 address");
		return true;
	case endpoint_bad_form:
		complain_value(path, text, "HOST:PORT or [IPV6]:PORT");
		return false;
	}
	const bool literal = endpoint_is_literal(text);
	for (const wg_endpoint_rec &ep : r.all) {
		const char *why = endpoint_refusal(ep, lookups->own);
		if (!why) {
			choices->push_back(ep);
			continue;
		}
		std::fprintf(stderr, "s2s-tunnel: %s: %s%s\n", path.c_str(),
			     (literal ? std::string() : "'" + r.host + "' answers " + wg_format_endpoint(ep) + ", which ").c_str(),
			     why);
		if (literal)
			return false;
	}
	if (choices->empty())
		std::fprintf(stderr, "s2s-tunnel: %s: the peer is set without its endpoint until '%s' answers with an "
				     "address it may send to\n",
			     path.c_str(), r.host.c_str());
	return true;
}

/* The index of an earlier peer of p's key, or -1. */
int earlier_peer_of_key(const wg_device_rec *dev, const wg_peer_rec *p)
{
	int j = 0;
	for (const wg_peer_rec *q = dev->first_peer; q != p; q = q->next_peer, ++j) {
		if (keys_equal(p->public_key, q->public_key))
			return j;
	}
	return -1;
}

/* Two peers of one key are one peer to the kernel, and a peer with the
 * tunnel's own key is dropped by it: either way the routes that were meant
 * for it lead nowhere.  The message names the options, never the key. */
bool check_peer_keys(const wg_device_rec *dev, const std::string &iface_base)
{
	wg_key_bytes own;
	wg_generate_public_key(own, dev->private_key);
	std::string path, why;
	int i = 0;
	for (const wg_peer_rec *p = dev->first_peer; p && why.empty(); p = p->next_peer, ++i) {
		path = peer_path(i, "public_key");
		int j = earlier_peer_of_key(dev, p);
		if (keys_equal(p->public_key, own))
			why = "is the tunnel's own public key (of " + iface_base + "private_key)";
		else if (j >= 0)
			why = "is the same key as " + peer_path(j, "public_key");
	}
	explicit_bzero(own, sizeof own);
	if (!why.empty())
		complain(path, why.c_str());
	return why.empty();
}

uci_option *find_option(uci_section *s, const char *name)
{
	uci_element *e;
	uci_foreach_element(&s->options, e)
	{
		if (std::strcmp(e->name, name) == 0)
			return uci_to_option(e);
	}
	return nullptr;
}

/* A single-valued option: its text, nullptr when absent.  A list where one
 * value belongs is refused rather than guessed at. */
bool single_option(uci_section *s, const std::string &base, const char *name, const char **value)
{
	*value = nullptr;
	uci_option *o = find_option(s, name);
	if (!o)
		return true;
	if (o->type != UCI_TYPE_STRING) {
		complain(base + name, "must be a single value, not a list");
		return false;
	}
	*value = o->v.string;
	return true;
}

/* A list option's values; a single value counts as a list of one. */
std::vector<const char *> list_option(uci_section *s, const char *name)
{
	std::vector<const char *> values;
	uci_option *o = find_option(s, name);
	if (!o)
		return values;
	if (o->type == UCI_TYPE_STRING) {
		values.push_back(o->v.string);
		return values;
	}
	uci_element *e;
	uci_foreach_element(&o->v.list, e) values.push_back(e->name);
	return values;
}

bool append_allowed_ip(wg_peer_rec *peer, const ip_prefix &pf)
{
	wg_allowed_ip_rec *a = tree_append_allowed_ip(peer);
	if (!a)
		return false;
	a->family = static_cast<uint16_t>(pf.family);
	if (pf.family == AF_INET)
		std::memcpy(&a->ip4, pf.addr, 4);
	else
		std::memcpy(&a->ip6, pf.addr, 16);
	a->cidr = static_cast<uint8_t>(pf.cidr);
	return true;
}

/* Every interface setting is sent, absent ones as zero, so that nothing of
 * an earlier configuration survives: the peers are replaced, a missing port
 * lets the kernel pick one, a missing mark clears the old one. */
bool read_interface(uci_section *s, const std::string &base, tunnel_plan *pl)
{
	const char *key, *port, *fwmark, *mtu, *metric;
	if (!single_option(s, base, "private_key", &key) || !single_option(s, base, "listen_port", &port) ||
	    !single_option(s, base, "fwmark", &fwmark) || !single_option(s, base, "mtu", &mtu) ||
	    !single_option(s, base, "metric", &metric))
		return false;
	wg_device_rec *dev = pl->dev;
	dev->flags = DEV_REPLACE_PEERS | DEV_HAS_PRIVATE_KEY | DEV_HAS_LISTEN_PORT | DEV_HAS_FWMARK;
	if (!key) {
		complain(base + "private_key", "is not set (generate a key pair first)");
		return false;
	}
	if (!read_key(base + "private_key", key, true, dev->private_key))
		return false;
	unsigned long v;
	if (port) {
		if (!read_number(base + "listen_port", port, 0, 65535, "a port number 0 to 65535", &v))
			return false;
		dev->listen_port = static_cast<uint16_t>(v);
	}
	if (fwmark && !parse_fwmark(fwmark, &dev->fwmark)) {
		complain_value(base + "fwmark", fwmark, "a 32-bit number, decimal or 0x hexadecimal");
		return false;
	}
	if (mtu) {
		/* 1280 is the least a link may have and still carry IPv6. */
		if (!read_number(base + "mtu", mtu, 1280, 65535, "a number 1280 to 65535", &v))
			return false;
		pl->mtu = static_cast<unsigned>(v);
	}
	if (metric) {
		if (!read_number(base + "metric", metric, 0, 0xffffffffUL, "a route metric 0 to 4294967295", &v))
			return false;
		pl->metric = static_cast<unsigned>(v);
	}
	for (const char *a : list_option(s, "address")) {
		ip_prefix p;
		if (!read_prefix(base + "address", a, &p))
			return false;
		pl->addresses.push_back(p);
	}
	return true;
}

bool read_peer(uci_section *s, const std::string &base, endpoint_lookups *lookups, tunnel_plan *pl)
{
	const char *pub, *psk, *endpoint, *keepalive;
	if (!single_option(s, base, "public_key", &pub) || !single_option(s, base, "preshared_key", &psk) ||
	    !single_option(s, base, "endpoint", &endpoint) || !single_option(s, base, "keepalive", &keepalive))
		return false;
	wg_peer_rec *peer = tree_append_peer(pl->dev);
	if (!peer) {
		complain(base, "out of memory");
		return false;
	}
	pl->endpoint_choices.emplace_back();
	pl->endpoint_hosts.emplace_back();
	peer->flags = PEER_REPLACE_ALLOWED_IPS | PEER_HAS_KEEPALIVE;
	if (!pub) {
		complain(base + "public_key", "is not set");
		return false;
	}
	if (!read_key(base + "public_key", pub, false, peer->public_key))
		return false;
	if (psk) {
		if (!read_key(base + "preshared_key", psk, true, peer->preshared_key))
			return false;
		peer->flags |= PEER_HAS_PRESHARED_KEY;
	}
	std::vector<wg_endpoint_rec> &choices = pl->endpoint_choices.back();
	if (endpoint && !read_endpoint(base + "endpoint", endpoint, lookups, &choices, &pl->endpoint_hosts.back()))
		return false;
	if (!choices.empty())
		peer->endpoint = choices.front();
	unsigned long v;
	if (keepalive) {
		if (!read_number(base + "keepalive", keepalive, 0, 65535, "seconds 0 to 65535", &v))
			return false;
		peer->keepalive_interval = static_cast<uint16_t>(v);
	}
	for (const char *a : list_option(s, "allowed_ips")) {
		ip_prefix p;
		if (!read_prefix(base + "allowed_ips", a, &p))
			return false;
		if (!append_allowed_ip(peer, p)) {
			complain(base + "allowed_ips", "out of memory");
			return false;
		}
	}
	return true;
}

uci_section *find_interface(uci_package *pkg, const char *iface)
{
	uci_element *e;
	uci_foreach_element(uci_package_sections(pkg), e)
	{
		uci_section *s = uci_to_section(e);
		if (!s->anonymous && std::strcmp(e->name, iface) == 0)
			return s;
	}
	return nullptr;
}

bool read_sections(uci_package *pkg, const char *iface, tunnel_plan *pl)
{
	uci_section *ifsec = find_interface(pkg, iface);
	if (!ifsec || std::strcmp(ifsec->type, "interface") != 0) {
		std::fprintf(stderr, "s2s-tunnel: %s.%s: no interface section of that name\n", package_name, iface);
		return false;
	}
	pl->dev = static_cast<wg_device_rec *>(std::calloc(1, sizeof(wg_device_rec)));
	if (!pl->dev) {
		std::fputs("s2s-tunnel: out of memory\n", stderr);
		return false;
	}
	std::snprintf(pl->dev->name, sizeof pl->dev->name, "%s", iface);
	if (!read_interface(ifsec, std::string(package_name) + "." + iface + ".", pl))
		return false;
	endpoint_lookups lookups;
	lookups.own = router_addresses();
	int index = 0;
	uci_element *e;
	uci_foreach_element(uci_package_sections(pkg), e)
	{
		uci_section *s = uci_to_section(e);
		if (std::strcmp(s->type, "peer") != 0)
			continue;
		std::string base = peer_path(index++, "");
		if (!read_peer(s, base, &lookups, pl))
			return false;
	}
	return check_peer_keys(pl->dev, std::string(package_name) + "." + iface + ".");
}

/* The key texts stay in the context until it is freed; wipe them now that
 * they are in the tree. */
void wipe_stored_keys(uci_package *pkg)
{
	uci_element *e;
	uci_foreach_element(uci_package_sections(pkg), e)
	{
		for (const char *name : {"private_key", "preshared_key"}) {
			uci_option *o = find_option(uci_to_section(e), name);
			if (o && o->type == UCI_TYPE_STRING && o->v.string)
				explicit_bzero(o->v.string, std::strlen(o->v.string));
		}
	}
}

} // namespace

std::string peer_path(int index, const char *option)
{
	return std::string(package_name) + ".@peer[" + std::to_string(index) + "]." + option;
}

ip_prefix network_of(const ip_prefix &p)
{
	ip_prefix n = p;
	unsigned bytes = p.family == AF_INET ? 4 : 16;
	for (unsigned i = 0; i < bytes; ++i) {
		unsigned keep = p.cidr > i * 8 ? p.cidr - i * 8 : 0;
		if (keep < 8)
			n.addr[i] &= static_cast<unsigned char>(0xff00 >> keep);
	}
	return n;
}

bool parse_fwmark(const char *text, uint32_t *out)
{
	if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		const char *h = text + 2;
		size_t n = std::strlen(h);
		if (n == 0 || n > 8 || std::strspn(h, "0123456789abcdefABCDEF") != n)
			return false;
		*out = static_cast<uint32_t>(std::strtoul(h, nullptr, 16));
		return true;
	}
	unsigned long v;
	if (!parse_decimal(text, 0, 0xffffffffUL, &v))
		return false;
	*out = static_cast<uint32_t>(v);
	return true;
}

bool parse_ip_prefix(const char *text, ip_prefix *p)
{
	std::string s(text);
	std::string len;
	size_t slash = s.find('/');
	if (slash != std::string::npos) {
		len = s.substr(slash + 1);
		s.resize(slash);
	}
	*p = ip_prefix{};
	if (inet_pton(AF_INET, s.c_str(), p->addr) == 1)
		p->family = AF_INET;
	else if (inet_pton(AF_INET6, s.c_str(), p->addr) == 1)
		p->family = AF_INET6;
	else
		return false;
	unsigned long max = p->family == AF_INET ? 32 : 128;
	unsigned long cidr = max;
	if (slash != std::string::npos && !parse_decimal(len.c_str(), 0, max, &cidr))
		return false;
	p->cidr = static_cast<unsigned>(cidr);
	return true;
}

std::string ip_prefix_text(const ip_prefix &p)
{
	char buf[INET6_ADDRSTRLEN];
	inet_ntop(p.family, p.addr, buf, sizeof buf);
	return std::string(buf) + "/" + std::to_string(p.cidr);
}

namespace {

/* A host name as DNS and the hosts file have them; an IPv4 address has
 * this form too. */
bool host_name_form(const std::string &host)
{
	return !host.empty() && host.size() <= 253 && host[0] != '-' && host[0] != '.' &&
	       std::strspn(host.c_str(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
		       host.size();
}

struct endpoint_text {
	std::string host, port;
	bool bracketed = false;
};

bool split_endpoint(const char *text, endpoint_text *out)
{
	std::string s(text);
	if (!s.empty() && s[0] == '[') {
		size_t close = s.find(']');
		if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
			return false;
		out->host = s.substr(1, close - 1);
		out->port = s.substr(close + 2);
		out->bracketed = true;
		return !out->host.empty();
	}
	size_t colon = s.rfind(':');
	if (colon == std::string::npos || s.find(':') != colon)
		return false; /* an IPv6 address needs its brackets */
	out->host = s.substr(0, colon);
	out->port = s.substr(colon + 1);
	return host_name_form(out->host);
}

void add_choice(std::vector<wg_endpoint_rec> *out, const addrinfo *ai)
{
	wg_endpoint_rec ep{};
	if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof ep.addr4)
		std::memcpy(&ep.addr4, ai->ai_addr, sizeof ep.addr4);
	else if (ai->ai_family == AF_INET6 && ai->ai_addrlen == sizeof ep.addr6)
		std::memcpy(&ep.addr6, ai->ai_addr, sizeof ep.addr6);
	else
		return;
	for (const wg_endpoint_rec &have : *out) {
		if (same_endpoint(have, ep))
			return;
	}
	out->push_back(ep);
}

} // namespace

bool prefix_holds(const ip_prefix &p, int family, const unsigned char *addr)
{
	if (p.family != family)
		return false;
	ip_prefix host = p;
	std::memcpy(host.addr, addr, family == AF_INET ? 4 : 16);
	return std::memcmp(network_of(host).addr, network_of(p).addr, sizeof host.addr) == 0;
}

bool same_endpoint(const wg_endpoint_rec &a, const wg_endpoint_rec &b)
{
	if (a.addr.sa_family != b.addr.sa_family)
		return false;
	if (a.addr.sa_family == AF_INET)
		return a.addr4.sin_port == b.addr4.sin_port && a.addr4.sin_addr.s_addr == b.addr4.sin_addr.s_addr;
	if (a.addr.sa_family != AF_INET6)
		return true;
	return a.addr6.sin6_port == b.addr6.sin6_port && a.addr6.sin6_scope_id == b.addr6.sin6_scope_id &&
	       std::memcmp(&a.addr6.sin6_addr, &b.addr6.sin6_addr, sizeof a.addr6.sin6_addr) == 0;
}

bool endpoint_is_literal(const char *text)
{
	endpoint_text t;
	unsigned char buf[16];
	return split_endpoint(text, &t) &&
	       (t.bracketed || inet_pton(AF_INET, t.host.c_str(), buf) == 1);
}

bool endpoint_form_ok(const char *text)
{
	endpoint_text t;
	unsigned long port;
	return split_endpoint(text, &t) && parse_decimal(t.port.c_str(), 1, 65535, &port);
}

/* "HOST:PORT" or "[IPV6]:PORT"; a host name is resolved here, as the kernel
 * takes only addresses. */
endpoint_result parse_endpoint_all(const char *text, std::vector<wg_endpoint_rec> *out, std::string *host_out,
				   int *gai_error)
{
	out->clear();
	endpoint_text t;
	unsigned long portnum;
	if (!split_endpoint(text, &t) || !parse_decimal(t.port.c_str(), 1, 65535, &portnum))
		return endpoint_bad_form;
	if (host_out)
		*host_out = t.host;
	addrinfo hints{};
	hints.ai_family = t.bracketed ? AF_INET6 : AF_UNSPEC;
	hints.ai_flags = (t.bracketed ? AI_NUMERICHOST : 0) | AI_NUMERICSERV;
	hints.ai_socktype = SOCK_DGRAM;
	addrinfo *res = nullptr;
	int rc = getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res);
	if (gai_error)
		*gai_error = rc;
	if (rc != 0 || !res) {
		/* A bracketed text that is no IPv6 address is a bad form, not a name. */
		return t.bracketed ? endpoint_bad_form : endpoint_unresolved;
	}
	for (const addrinfo *ai = res; ai; ai = ai->ai_next)
		add_choice(out, ai);
	freeaddrinfo(res);
	return out->empty() ? endpoint_unresolved : endpoint_ok;
}

endpoint_result parse_endpoint(const char *text, wg_endpoint_rec *ep, std::string *host_out, int *gai_error)
{
	std::vector<wg_endpoint_rec> all;
	endpoint_result r = parse_endpoint_all(text, &all, host_out, gai_error);
	if (r == endpoint_ok)
		*ep = all.front();
	return r;
}

const char *endpoint_refusal(const wg_endpoint_rec &ep, const std::vector<ip_prefix> &own)
{
	static const unsigned char zero[16] = {};
	static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	const int family = ep.addr.sa_family;
	const auto *addr = family == AF_INET ? reinterpret_cast<const unsigned char *>(&ep.addr4.sin_addr)
					     : reinterpret_cast<const unsigned char *>(&ep.addr6.sin6_addr);
	const size_t len = family == AF_INET ? 4 : 16;
	if (std::memcmp(addr, zero, len) == 0)
		return "is the unspecified address, no far end to send to";
	if ((family == AF_INET && addr[0] == 127) || (family == AF_INET6 && std::memcmp(addr, v6_loopback, 16) == 0))
		return "is a loopback address of this router";
	for (const ip_prefix &p : own) {
		if (prefix_holds(p, family, addr))
			return "is an address of this router's own";
	}
	return nullptr;
}

std::vector<ip_prefix> router_addresses()
{
	std::vector<ip_prefix> out;
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return out;
	for (const ifaddrs *i = list; i; i = i->ifa_next) {
		if (!i->ifa_addr)
			continue;
		ip_prefix p{};
		if (i->ifa_addr->sa_family == AF_INET) {
			std::memcpy(p.addr, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, 4);
			p.cidr = 32;
		} else if (i->ifa_addr->sa_family == AF_INET6) {
			std::memcpy(p.addr, &reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, 16);
			p.cidr = 128;
		} else {
			continue;
		}
		p.family = i->ifa_addr->sa_family;
		out.push_back(p);
	}
	freeifaddrs(list);
	return out;
}

bool valid_ifname(const char *name)
{
	size_t len = std::strlen(name);
	if (len == 0 || len >= IF_NAMESIZE || name[0] == '-' || std::strcmp(name, ".") == 0 ||
	    std::strcmp(name, "..") == 0)
		return false;
	return std::strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") == len;
}

bool tunnel_read_plan(uci_context *ctx, const char *iface, tunnel_plan *pl)
{
	uci_package *pkg = nullptr;
	if (uci_load(ctx, package_name, &pkg) != UCI_OK) {
		std::fprintf(stderr, "s2s-tunnel: cannot read the package %s: %s\n", package_name,
			     stored_error(ctx).c_str());
		return false;
	}
	bool ok = read_sections(pkg, iface, pl);
	wipe_stored_keys(pkg);
	return ok;
}

void tunnel_release_plan(tunnel_plan *pl)
{
	wg_free_device(pl->dev);
	pl->dev = nullptr;
}
