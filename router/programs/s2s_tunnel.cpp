// The tunnel helper that the qn_s2s service script runs:
//
//   s2s-tunnel up IFACE     bring IFACE up from the stored qn_s2s configuration
//   s2s-tunnel down IFACE   take IFACE down (absent is fine)
//
// "up" reads the section IFACE of the package qn_s2s and every section of
// type peer, checks every value first, and only then touches the kernel:
// the WireGuard link (created when absent), its private key, listen port,
// firewall mark and peers, replacing whatever the link had, through the
// module's own wg_* functions; then the addresses, the MTU, the link state
// and one route per allowed IP through iproute2.  A bad stored value is
// named with its full UCI path and nothing is applied.  A failure while
// applying takes back what this run created.
//
// Exit status: 0 done, 1 a bad stored value or a failure to apply, 2 usage.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "uci_store.h"
#include "wgctl_api.h"

namespace {

constexpr const char package_name[] = "qn_s2s";
constexpr unsigned default_metric = 80; // what set_config stores when none is given
constexpr unsigned default_mtu = 1420;	// the kernel's own default for a WireGuard link

enum exit_code { exit_ok = 0, exit_fail = 1, exit_usage = 2 };

// One address or allowed IP, checked and in canonical form.
struct prefix {
	int family;
	unsigned char addr[16];
	unsigned cidr;
};

// Everything "up" will apply, gathered before anything is applied.
struct plan {
	wg_device_rec *dev = nullptr; // every record calloc'ed: wg_free_device releases it
	std::vector<prefix> addresses;
	std::vector<prefix> routes;
	unsigned mtu = default_mtu;
	unsigned metric = default_metric;
};

void complain(const std::string &path, const char *what)
{
	std::fprintf(stderr, "s2s-tunnel: %s: %s\n", path.c_str(), what);
}

void complain_value(const std::string &path, const char *value, const char *expected)
{
	std::fprintf(stderr, "s2s-tunnel: %s: bad value '%s' (expected %s)\n", path.c_str(), value, expected);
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

// A single-valued option: its text, nullptr when absent.  A list where one
// value belongs is refused rather than guessed at.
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

// A list option's values; a single value counts as a list of one.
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

// Decimal digits only, within [lo, hi]: no sign, blank or suffix.
bool parse_uint(const char *text, unsigned long lo, unsigned long hi, unsigned long *out)
{
	if (!text || !*text)
		return false;
	unsigned long v = 0;
	for (const char *c = text; *c; ++c) {
		if (*c < '0' || *c > '9')
			return false;
		v = v * 10 + static_cast<unsigned long>(*c - '0');
		if (v > hi)
			return false;
	}
	if (v < lo)
		return false;
	*out = v;
	return true;
}

// A firewall mark: decimal or 0x-prefixed hexadecimal, 32 bits.
bool parse_fwmark(const char *text, uint32_t *out)
{
	if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		const char *h = text + 2;
		if (!*h || std::strlen(h) > 8 || std::strspn(h, "0123456789abcdefABCDEF") != std::strlen(h))
			return false;
		*out = static_cast<uint32_t>(std::strtoul(h, nullptr, 16));
		return true;
	}
	unsigned long v;
	if (!parse_uint(text, 0, 0xffffffffUL, &v))
		return false;
	*out = static_cast<uint32_t>(v);
	return true;
}

// "ADDR" or "ADDR/LEN", IPv4 or IPv6; a bare address is a host prefix.
bool parse_prefix(const char *text, prefix *p)
{
	std::string s(text);
	std::string len;
	size_t slash = s.find('/');
	if (slash != std::string::npos) {
		len = s.substr(slash + 1);
		s.resize(slash);
	}
	*p = prefix{};
	if (inet_pton(AF_INET, s.c_str(), p->addr) == 1)
		p->family = AF_INET;
	else if (inet_pton(AF_INET6, s.c_str(), p->addr) == 1)
		p->family = AF_INET6;
	else
		return false;
	unsigned long max = p->family == AF_INET ? 32 : 128;
	unsigned long cidr = max;
	if (slash != std::string::npos && !parse_uint(len.c_str(), 0, max, &cidr))
		return false;
	p->cidr = static_cast<unsigned>(cidr);
	return true;
}

// The network of a prefix: a route names no host bits.
prefix network_of(const prefix &p)
{
	prefix n = p;
	unsigned bytes = p.family == AF_INET ? 4 : 16;
	for (unsigned i = 0; i < bytes; ++i) {
		unsigned keep = p.cidr > i * 8 ? p.cidr - i * 8 : 0;
		if (keep < 8)
			n.addr[i] &= static_cast<unsigned char>(0xff00 >> keep);
	}
	return n;
}

std::string prefix_text(const prefix &p)
{
	char buf[INET6_ADDRSTRLEN];
	inet_ntop(p.family, p.addr, buf, sizeof buf);
	return std::string(buf) + "/" + std::to_string(p.cidr);
}

// "HOST:PORT" or "[IPV6]:PORT"; a host name is resolved here, once.
bool parse_endpoint(const char *text, wg_endpoint_rec *ep)
{
	std::string s(text);
	std::string host, port;
	int family = AF_UNSPEC;
	if (!s.empty() && s[0] == '[') {
		size_t close = s.find(']');
		if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
			return false;
		host = s.substr(1, close - 1);
		port = s.substr(close + 2);
		family = AF_INET6;
	} else {
		size_t colon = s.rfind(':');
		if (colon == std::string::npos || s.find(':') != colon)
			return false; // an IPv6 address needs its brackets
		host = s.substr(0, colon);
		port = s.substr(colon + 1);
	}
	unsigned long portnum;
	if (host.empty() || !parse_uint(port.c_str(), 1, 65535, &portnum))
		return false;
	addrinfo hints{};
	hints.ai_family = family;
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_flags = AI_NUMERICSERV;
	addrinfo *res = nullptr;
	if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
		return false;
	bool ok = false;
	for (addrinfo *ai = res; ai && !ok; ai = ai->ai_next) {
		if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof ep->addr4) {
			std::memcpy(&ep->addr4, ai->ai_addr, sizeof ep->addr4);
			ok = true;
		} else if (ai->ai_family == AF_INET6 && ai->ai_addrlen == sizeof ep->addr6) {
			std::memcpy(&ep->addr6, ai->ai_addr, sizeof ep->addr6);
			ok = true;
		}
	}
	freeaddrinfo(res);
	return ok;
}

bool parse_key(const char *text, wg_key_bytes key)
{
	return wg_key_from_base64(key, text) == 0;
}

// Keys are wiped before the records go back to the heap.
void release_device(wg_device_rec *dev)
{
	if (!dev)
		return;
	for (wg_peer_rec *p = dev->first_peer; p; p = p->next_peer)
		explicit_bzero(p->preshared_key, sizeof p->preshared_key);
	explicit_bzero(dev->private_key, sizeof dev->private_key);
	wg_free_device(dev);
}

bool read_interface(uci_section *s, const std::string &base, plan *pl)
{
	const char *key, *port, *fwmark, *mtu, *metric;
	if (!single_option(s, base, "private_key", &key) || !single_option(s, base, "listen_port", &port) ||
	    !single_option(s, base, "fwmark", &fwmark) || !single_option(s, base, "mtu", &mtu) ||
	    !single_option(s, base, "metric", &metric))
		return false;
	wg_device_rec *dev = pl->dev;
	dev->flags = DEV_REPLACE_PEERS | DEV_HAS_PRIVATE_KEY | DEV_HAS_LISTEN_PORT | DEV_HAS_FWMARK;
	// The value of a key is never repeated in a message.
	if (!key) {
		complain(base + "private_key", "is not set (generate a key pair first)");
		return false;
	}
	if (!parse_key(key, dev->private_key)) {
		complain(base + "private_key", "is not a WireGuard key (44 base64 characters)");
		return false;
	}
	unsigned long v;
	if (port) {
		if (!parse_uint(port, 0, 65535, &v)) {
			complain_value(base + "listen_port", port, "a port number 0 to 65535");
			return false;
		}
		dev->listen_port = static_cast<uint16_t>(v);
	}
	if (fwmark && !parse_fwmark(fwmark, &dev->fwmark)) {
		complain_value(base + "fwmark", fwmark, "a 32-bit number, decimal or 0x hexadecimal");
		return false;
	}
	if (mtu) {
		// 1280 is the least a link may have and still carry IPv6.
		if (!parse_uint(mtu, 1280, 65535, &v)) {
			complain_value(base + "mtu", mtu, "a number 1280 to 65535");
			return false;
		}
		pl->mtu = static_cast<unsigned>(v);
	}
	if (metric) {
		if (!parse_uint(metric, 0, 0xffffffffUL, &v)) {
			complain_value(base + "metric", metric, "a route metric 0 to 4294967295");
			return false;
		}
		pl->metric = static_cast<unsigned>(v);
	}
	for (const char *a : list_option(s, "address")) {
		prefix p;
		if (!parse_prefix(a, &p)) {
			complain_value(base + "address", a, "ADDRESS or ADDRESS/LENGTH, IPv4 or IPv6");
			return false;
		}
		pl->addresses.push_back(p);
	}
	return true;
}

wg_peer_rec *append_peer(wg_device_rec *dev)
{
	auto *p = static_cast<wg_peer_rec *>(std::calloc(1, sizeof(wg_peer_rec)));
	if (!p)
		return nullptr;
	if (dev->last_peer)
		dev->last_peer->next_peer = p;
	else
		dev->first_peer = p;
	dev->last_peer = p;
	return p;
}

bool append_allowed_ip(wg_peer_rec *peer, const prefix &pf)
{
	auto *a = static_cast<wg_allowed_ip_rec *>(std::calloc(1, sizeof(wg_allowed_ip_rec)));
	if (!a)
		return false;
	a->family = static_cast<uint16_t>(pf.family);
	std::memcpy(pf.family == AF_INET ? static_cast<void *>(&a->ip4) : static_cast<void *>(&a->ip6), pf.addr,
		    pf.family == AF_INET ? 4 : 16);
	a->cidr = static_cast<uint8_t>(pf.cidr);
	if (peer->last_allowed_ip)
		peer->last_allowed_ip->next_allowed_ip = a;
	else
		peer->first_allowed_ip = a;
	peer->last_allowed_ip = a;
	return true;
}

bool read_peer(uci_section *s, const std::string &base, plan *pl)
{
	const char *pub, *psk, *endpoint, *keepalive;
	if (!single_option(s, base, "public_key", &pub) || !single_option(s, base, "preshared_key", &psk) ||
	    !single_option(s, base, "endpoint", &endpoint) || !single_option(s, base, "keepalive", &keepalive))
		return false;
	wg_peer_rec *peer = append_peer(pl->dev);
	if (!peer) {
		complain(base, "out of memory");
		return false;
	}
	peer->flags = PEER_REPLACE_ALLOWED_IPS | PEER_HAS_KEEPALIVE;
	if (!pub) {
		complain(base + "public_key", "is not set");
		return false;
	}
	if (!parse_key(pub, peer->public_key)) {
		complain_value(base + "public_key", pub, "a WireGuard key (44 base64 characters)");
		return false;
	}
	if (psk) {
		if (!parse_key(psk, peer->preshared_key)) {
			complain(base + "preshared_key", "is not a WireGuard key (44 base64 characters)");
			return false;
		}
		peer->flags |= PEER_HAS_PRESHARED_KEY;
	}
	if (endpoint && !parse_endpoint(endpoint, &peer->endpoint)) {
		complain_value(base + "endpoint", endpoint, "HOST:PORT or [IPV6]:PORT");
		return false;
	}
	unsigned long v;
	if (keepalive) {
		if (!parse_uint(keepalive, 0, 65535, &v)) {
			complain_value(base + "keepalive", keepalive, "seconds 0 to 65535");
			return false;
		}
		peer->keepalive_interval = static_cast<uint16_t>(v);
	}
	for (const char *a : list_option(s, "allowed_ips")) {
		prefix p;
		if (!parse_prefix(a, &p)) {
			complain_value(base + "allowed_ips", a, "ADDRESS or ADDRESS/LENGTH, IPv4 or IPv6");
			return false;
		}
		if (!append_allowed_ip(peer, p)) {
			complain(base + "allowed_ips", "out of memory");
			return false;
		}
		pl->routes.push_back(network_of(p));
	}
	return true;
}

// Reads and checks the whole stored configuration of iface into pl.
bool read_plan(const char *iface, plan *pl)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx) {
		std::fputs("s2s-tunnel: out of memory\n", stderr);
		return false;
	}
	bool ok = false;
	uci_package *pkg = nullptr;
	uci_section *ifsec = nullptr;
	int peer_index = 0;
	uci_element *e;
	if (uci_load(ctx, package_name, &pkg) != UCI_OK) {
		std::fprintf(stderr, "s2s-tunnel: cannot read the package %s: %s\n", package_name, uci_last_error(ctx));
		goto out;
	}
	uci_foreach_element(&pkg->sections, e)
	{
		uci_section *s = uci_to_section(e);
		if (!s->anonymous && std::strcmp(e->name, iface) == 0)
			ifsec = s;
	}
	if (!ifsec || std::strcmp(ifsec->type, "interface") != 0) {
		std::fprintf(stderr, "s2s-tunnel: %s.%s: no interface section of that name\n", package_name, iface);
		goto out;
	}
	pl->dev = static_cast<wg_device_rec *>(std::calloc(1, sizeof(wg_device_rec)));
	if (!pl->dev) {
		std::fputs("s2s-tunnel: out of memory\n", stderr);
		goto out;
	}
	std::snprintf(pl->dev->name, sizeof pl->dev->name, "%s", iface);
	if (!read_interface(ifsec, std::string(package_name) + "." + iface + ".", pl))
		goto out;
	uci_foreach_element(&pkg->sections, e)
	{
		uci_section *s = uci_to_section(e);
		if (std::strcmp(s->type, "peer") != 0)
			continue;
		std::string base = std::string(package_name) + ".@peer[" + std::to_string(peer_index++) + "].";
		if (!read_peer(s, base, pl))
			goto out;
	}
	ok = true;
out:
	// The stored key texts go with the context; wipe them on the way.
	if (pkg) {
		uci_foreach_element(&pkg->sections, e)
		{
			uci_section *s = uci_to_section(e);
			for (const char *name : {"private_key", "preshared_key"}) {
				uci_option *o = find_option(s, name);
				if (o && o->type == UCI_TYPE_STRING && o->v.string)
					explicit_bzero(o->v.string, std::strlen(o->v.string));
			}
		}
	}
	uci_free_context(ctx);
	return ok;
}

// Runs iproute2 on a batch of commands fed through a pipe: the lines carry
// only the interface name and values this program has put in canonical form,
// and no shell is involved.  ip stops at the first failing line.
bool run_ip_batch(const std::string &batch)
{
	int fds[2];
	if (pipe(fds) != 0) {
		std::perror("s2s-tunnel: pipe");
		return false;
	}
	pid_t pid = fork();
	if (pid < 0) {
		std::perror("s2s-tunnel: fork");
		close(fds[0]);
		close(fds[1]);
		return false;
	}
	if (pid == 0) {
		dup2(fds[0], 0);
		close(fds[0]);
		close(fds[1]);
		execlp("ip", "ip", "-batch", "-", static_cast<char *>(nullptr));
		std::perror("s2s-tunnel: ip");
		_exit(127);
	}
	close(fds[0]);
	const char *p = batch.data();
	size_t left = batch.size();
	while (left > 0) {
		ssize_t n = write(fds[1], p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break; // ip ended early; its status says why
		p += n;
		left -= static_cast<size_t>(n);
	}
	close(fds[1]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Addresses, MTU, link up and the routes.  Taking the link down first drops
// the routes and addresses of an earlier run with it.
std::string network_batch(const char *iface, const plan &pl)
{
	std::string dev(iface);
	std::string b;
	b += "link set dev " + dev + " down\n";
	b += "address flush dev " + dev + "\n";
	for (const prefix &a : pl.addresses)
		b += "address add " + prefix_text(a) + " dev " + dev + "\n";
	b += "link set dev " + dev + " mtu " + std::to_string(pl.mtu) + "\n";
	b += "link set dev " + dev + " up\n";
	for (const prefix &r : pl.routes)
		b += "route replace " + prefix_text(r) + " dev " + dev + " metric " + std::to_string(pl.metric) + "\n";
	return b;
}

bool link_exists(const char *iface)
{
	char *names = wg_list_device_names();
	if (!names)
		return false;
	bool found = false;
	for (const char *n = names; *n && !found; n += std::strlen(n) + 1)
		found = std::strcmp(n, iface) == 0;
	free(names);
	return found;
}

int tunnel_up(const char *iface)
{
	plan pl;
	if (!read_plan(iface, &pl)) {
		release_device(pl.dev);
		return exit_fail;
	}
	bool created = false;
	int rc = 0;
	if (!link_exists(iface)) {
		rc = wg_add_device(iface);
		if (rc < 0) {
			std::fprintf(stderr, "s2s-tunnel: cannot create %s: %s\n", iface, std::strerror(-rc));
			release_device(pl.dev);
			return exit_fail;
		}
		created = true;
	}
	rc = wg_set_device(pl.dev);
	release_device(pl.dev);
	bool ok = rc == 0;
	if (!ok)
		std::fprintf(stderr, "s2s-tunnel: cannot configure %s: %s\n", iface, std::strerror(-rc));
	if (ok && !run_ip_batch(network_batch(iface, pl))) {
		std::fprintf(stderr, "s2s-tunnel: cannot set the addresses, MTU and routes of %s\n", iface);
		ok = false;
	}
	if (ok)
		return exit_ok;
	// Take back what this run made; a link that was there before is left
	// down rather than half configured.
	if (created)
		wg_del_device(iface);
	else
		run_ip_batch("link set dev " + std::string(iface) + " down\n");
	return exit_fail;
}

int tunnel_down(const char *iface)
{
	int rc = wg_del_device(iface);
	if (rc == 0 || rc == -ENODEV)
		return exit_ok;
	std::fprintf(stderr, "s2s-tunnel: cannot delete %s: %s\n", iface, std::strerror(-rc));
	return exit_fail;
}

int usage()
{
	std::fputs("usage: s2s-tunnel up|down IFACE\n", stderr);
	return exit_usage;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		return usage();
	const char *iface = argv[2];
	size_t len = std::strlen(iface);
	if (len == 0 || len >= IFNAMSIZ || std::strspn(iface, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != len) {
		std::fprintf(stderr, "s2s-tunnel: bad interface name '%s'\n", iface);
		return exit_usage;
	}
	if (std::strcmp(argv[1], "up") == 0)
		return tunnel_up(iface);
	if (std::strcmp(argv[1], "down") == 0)
		return tunnel_down(iface);
	return usage();
}
