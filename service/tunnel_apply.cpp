/* Bringing a running tunnel to its stored configuration (see tunnel_apply.h). */
#include "tunnel_apply.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>

namespace {

/* A route the tunnel wants, with the option that asked for it. */
struct wanted_route {
	ip_prefix dst;
	bool has_gateway = false;
	unsigned char gateway[16] = {};
	std::string dev;
	unsigned metric = 0;
	std::string option;
};

unsigned full_length(int family) { return family == AF_INET ? 32 : 128; }
unsigned addr_bytes(int family) { return family == AF_INET ? 4 : 16; }

/* IPv6 has no metric 0: the kernel stores such a route at 1024. */
unsigned kernel_metric(int family, unsigned metric) { return family == AF_INET6 && metric == 0 ? 1024 : metric; }

/* An endpoint's host route goes ahead of every other route to that address. */
unsigned host_route_metric(int family) { return family == AF_INET ? 0 : 1; }

std::string addr_text(int family, const unsigned char *addr)
{
	char buf[INET6_ADDRSTRLEN] = "";
	inet_ntop(family, addr, buf, sizeof buf);
	return buf;
}

std::string words_of(const ip_prefix &dst, bool has_gateway, const unsigned char *gateway, const std::string &dev,
		     unsigned metric)
{
	std::string w = ip_prefix_text(dst);
	if (has_gateway)
		w += " via " + addr_text(dst.family, gateway);
	return w + " dev " + dev + " metric " + std::to_string(metric);
}

std::string words_of(const wanted_route &r) { return words_of(r.dst, r.has_gateway, r.gateway, r.dev, r.metric); }

ip_prefix prefix_of(const route_rec &r)
{
	ip_prefix p{};
	p.family = r.family;
	std::memcpy(p.addr, r.dst, sizeof p.addr);
	p.cidr = r.dst_len;
	return p;
}

ip_prefix prefix_of(const wg_allowed_ip_rec &a)
{
	ip_prefix p{};
	p.family = a.family;
	std::memcpy(p.addr, a.family == AF_INET ? static_cast<const void *>(&a.ip4) : &a.ip6, addr_bytes(a.family));
	p.cidr = a.cidr;
	return network_of(p);
}

bool same_prefix(const ip_prefix &a, const ip_prefix &b)
{
	return a.family == b.family && a.cidr == b.cidr && std::memcmp(a.addr, b.addr, addr_bytes(a.family)) == 0;
}

bool contains(const std::vector<std::string> &list, const std::string &s)
{
	return std::find(list.begin(), list.end(), s) != list.end();
}

void refuse(const std::string &option, const std::string &why)
{
	std::fprintf(stderr, "s2s-tunnel: %s: %s\n", option.c_str(), why.c_str());
}

/* A route of someone else's that has the key (prefix and metric) the kernel
 * would make ours replace; nullptr when there is none. */
const route_rec *holder_of(const wanted_route &w, const std::vector<route_rec> &table,
			   const std::vector<std::string> &ours)
{
	for (const route_rec &r : table) {
		if (r.tos == 0 && r.metric == w.metric && same_prefix(prefix_of(r), w.dst) && !contains(ours, route_words(r)))
			return &r;
	}
	return nullptr;
}

/* The route the table without the tunnel takes to addr: the longest prefix,
 * then the lowest metric, among unicast routes that are not the tunnel's. */
const route_rec *way_out(const char *iface, int family, const unsigned char *addr,
			 const std::vector<route_rec> &table, const std::vector<std::string> &ours)
{
	const route_rec *best = nullptr;
	for (const route_rec &r : table) {
		if (r.family != family || r.type != RTN_UNICAST || r.dev.empty() || r.dev == iface ||
		    !prefix_holds(prefix_of(r), family, addr) || contains(ours, route_words(r)))
			continue;
		if (!best || r.dst_len > best->dst_len || (r.dst_len == best->dst_len && r.metric < best->metric))
			best = &r;
	}
	return best;
}

/* One route per allowed IP; an allowed IP that two peers name is one route.
 * A prefix that the link's own address already routes at the same metric is
 * left to the kernel's route. */
bool tunnel_routes(const char *iface, const tunnel_plan &pl, const std::vector<route_rec> &table,
		   const std::vector<std::string> &ours, std::vector<wanted_route> *out)
{
	int index = 0;
	for (const wg_peer_rec *p = pl.dev->first_peer; p; p = p->next_peer, ++index) {
		for (const wg_allowed_ip_rec *a = p->first_allowed_ip; a; a = a->next_allowed_ip) {
			wanted_route w;
			w.dst = prefix_of(*a);
			w.dev = iface;
			w.metric = kernel_metric(w.dst.family, pl.metric);
			w.option = peer_path(index, "allowed_ips");
			bool dup = std::any_of(out->begin(), out->end(),
					       [&](const wanted_route &o) { return same_prefix(o.dst, w.dst); });
			if (dup)
				continue;
			const route_rec *holder = holder_of(w, table, ours);
			if (holder && holder->dev == iface)
				continue;
			if (holder) {
				refuse(w.option, ip_prefix_text(w.dst) + " at metric " + std::to_string(w.metric) +
							 " would take the place of the router's route" +
							 (holder->dev.empty() ? std::string() : " through " + holder->dev) +
							 ", which the tunnel leaves alone (give qn_s2s.wg1.metric another value)");
				return false;
			}
			out->push_back(w);
		}
	}
	return true;
}

bool tunnel_covers(const tunnel_plan &pl, const std::vector<wanted_route> &routes, int family,
		   const unsigned char *addr)
{
	for (const wanted_route &r : routes) {
		if (prefix_holds(r.dst, family, addr))
			return true;
	}
	for (const ip_prefix &a : pl.addresses) {
		if (prefix_holds(network_of(a), family, addr))
			return true;
	}
	return false;
}

const unsigned char *endpoint_addr(const wg_endpoint_rec &ep)
{
	if (ep.addr.sa_family == AF_INET)
		return reinterpret_cast<const unsigned char *>(&ep.addr4.sin_addr);
	if (ep.addr.sa_family == AF_INET6)
		return reinterpret_cast<const unsigned char *>(&ep.addr6.sin6_addr);
	return nullptr;
}

/* A host route to every endpoint inside the tunnel's prefixes, through the
 * way the router took to it before the tunnel. */
bool endpoint_routes(const char *iface, const tunnel_plan &pl, const std::vector<route_rec> &table,
		     const std::vector<std::string> &ours, std::vector<wanted_route> *routes)
{
	std::vector<wanted_route> hosts;
	int index = 0;
	for (const wg_peer_rec *p = pl.dev->first_peer; p; p = p->next_peer, ++index) {
		const unsigned char *addr = endpoint_addr(p->endpoint);
		int family = p->endpoint.addr.sa_family;
		if (!addr || !tunnel_covers(pl, *routes, family, addr))
			continue;
		std::string option = peer_path(index, "endpoint");
		std::string shown = addr_text(family, addr);
		const route_rec *out = way_out(iface, family, addr, table, ours);
		if (!out) {
			refuse(option, shown + " lies inside the tunnel's own prefixes and the router has no other "
					       "route to it: the tunnel could never reach this peer");
			return false;
		}
		if (out->dst_len == full_length(family) && out->metric <= host_route_metric(family))
			continue; /* already pinned by a host route of the router's */
		wanted_route h;
		h.dst.family = family;
		std::memcpy(h.dst.addr, addr, addr_bytes(family));
		h.dst.cidr = full_length(family);
		h.has_gateway = out->has_gateway;
		std::memcpy(h.gateway, out->gateway, sizeof h.gateway);
		h.dev = out->dev;
		h.metric = host_route_metric(family);
		h.option = option;
		for (const wanted_route &r : *routes) {
			if (same_prefix(r.dst, h.dst) && r.metric <= h.metric) {
				refuse(r.option, ip_prefix_text(r.dst) + " at metric " + std::to_string(r.metric) +
							 " is the endpoint of " + option +
							 ": the tunnel's own packets could not leave it (give "
							 "qn_s2s.wg1.metric a higher value)");
				return false;
			}
		}
		bool dup = std::any_of(hosts.begin(), hosts.end(),
				       [&](const wanted_route &o) { return words_of(o) == words_of(h); });
		if (!dup)
			hosts.push_back(h);
	}
	routes->insert(routes->end(), hosts.begin(), hosts.end());
	return true;
}

bool on_link(const std::string &words, const char *iface)
{
	return words.find(" dev " + std::string(iface) + " ") != std::string::npos;
}

/* Peer records of a change request. */
wg_peer_rec *add_peer(wg_device_rec *dev, const wg_key_bytes key)
{
	wg_peer_rec *p = tree_append_peer(dev);
	if (p)
		std::memcpy(p->public_key, key, sizeof p->public_key);
	return p;
}

bool copy_allowed_ips(wg_peer_rec *to, const wg_peer_rec *from)
{
	for (const wg_allowed_ip_rec *a = from->first_allowed_ip; a; a = a->next_allowed_ip) {
		wg_allowed_ip_rec *c = tree_append_allowed_ip(to);
		if (!c)
			return false;
		*c = *a;
		c->next_allowed_ip = nullptr;
	}
	return true;
}

std::vector<std::string> allowed_set(const wg_peer_rec *p)
{
	std::vector<std::string> set;
	for (const wg_allowed_ip_rec *a = p->first_allowed_ip; a; a = a->next_allowed_ip)
		set.push_back(ip_prefix_text(prefix_of(*a)));
	std::sort(set.begin(), set.end());
	set.erase(std::unique(set.begin(), set.end()), set.end());
	return set;
}

const wg_peer_rec *find_peer(const wg_device_rec *dev, const wg_key_bytes key)
{
	for (const wg_peer_rec *p = dev->first_peer; p; p = p->next_peer) {
		if (keys_equal(p->public_key, key))
			return p;
	}
	return nullptr;
}

/* The change of one peer that stays: its key, preshared key, keepalive,
 * endpoint and allowed IPs where they differ.  A peer without a stored
 * endpoint keeps the one it learnt.  false when out of memory. */
bool change_peer(wg_device_rec *change, const wg_peer_rec *want, const wg_peer_rec *have)
{
	wg_key_bytes psk = {};
	if (want->flags & PEER_HAS_PRESHARED_KEY)
		std::memcpy(psk, want->preshared_key, sizeof psk);
	uint32_t flags = 0;
	if (!keys_equal(psk, have->preshared_key))
		flags |= PEER_HAS_PRESHARED_KEY;
	if (want->keepalive_interval != have->keepalive_interval)
		flags |= PEER_HAS_KEEPALIVE;
	bool endpoint = want->endpoint.addr.sa_family != 0 && !same_endpoint(want->endpoint, have->endpoint);
	if (allowed_set(want) != allowed_set(have))
		flags |= PEER_REPLACE_ALLOWED_IPS;
	bool ok = true;
	if (flags || endpoint) {
		wg_peer_rec *p = add_peer(change, want->public_key);
		ok = p != nullptr;
		if (p) {
			p->flags = flags;
			std::memcpy(p->preshared_key, psk, sizeof psk);
			p->keepalive_interval = want->keepalive_interval;
			if (endpoint)
				p->endpoint = want->endpoint;
			if (flags & PEER_REPLACE_ALLOWED_IPS)
				ok = copy_allowed_ips(p, want);
		}
	}
	explicit_bzero(psk, sizeof psk);
	return ok;
}

bool new_peer(wg_device_rec *change, const wg_peer_rec *want)
{
	wg_peer_rec *p = add_peer(change, want->public_key);
	if (!p)
		return false;
	p->flags = want->flags;
	std::memcpy(p->preshared_key, want->preshared_key, sizeof p->preshared_key);
	p->endpoint = want->endpoint;
	p->keepalive_interval = want->keepalive_interval;
	return copy_allowed_ips(p, want);
}

bool change_peers(wg_device_rec *change, const wg_device_rec *want, const wg_device_rec *have)
{
	for (const wg_peer_rec *h = have->first_peer; h; h = h->next_peer) {
		if (find_peer(want, h->public_key))
			continue;
		wg_peer_rec *p = add_peer(change, h->public_key);
		if (!p)
			return false;
		p->flags = PEER_REMOVE_ME;
	}
	for (const wg_peer_rec *w = want->first_peer; w; w = w->next_peer) {
		const wg_peer_rec *h = find_peer(have, w->public_key);
		if (!(h ? change_peer(change, w, h) : new_peer(change, w)))
			return false;
	}
	return true;
}

} // namespace

std::string tunnel_state_text(const tunnel_state &st)
{
	std::string t;
	if (st.fixed_port)
		t += "fixed_port\n";
	for (const std::string &r : st.routes)
		t += "route " + r + "\n";
	return t;
}

tunnel_state tunnel_state_parse(const std::string &text)
{
	tunnel_state st;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(pos, end - pos);
		pos = end + 1;
		if (line == "fixed_port")
			st.fixed_port = true;
		else if (line.rfind("route ", 0) == 0)
			st.routes.push_back(line.substr(6));
	}
	return st;
}

std::string route_words(const route_rec &r)
{
	return words_of(prefix_of(r), r.has_gateway, r.gateway, r.dev, r.metric);
}

std::vector<std::string> tunnel_routes_now(const char *iface, const std::vector<route_rec> &table,
					   const tunnel_state &st)
{
	std::vector<std::string> ours;
	for (const route_rec &r : table) {
		if (r.protocol != tunnel_route_protocol)
			continue;
		std::string w = route_words(r);
		if ((r.dev == iface || contains(st.routes, w)) && !contains(ours, w))
			ours.push_back(w);
	}
	return ours;
}

bool tunnel_wanted_routes(const char *iface, const tunnel_plan &pl, const std::vector<route_rec> &table,
			  const std::vector<std::string> &ours, std::vector<std::string> *want)
{
	std::vector<wanted_route> routes;
	if (!tunnel_routes(iface, pl, table, ours, &routes) || !endpoint_routes(iface, pl, table, ours, &routes))
		return false;
	want->clear();
	for (const wanted_route &r : routes)
		want->push_back(words_of(r));
	return true;
}

wg_device_rec *tunnel_device_change(const wg_device_rec *want, const wg_device_rec *have, bool clear_port)
{
	auto *c = static_cast<wg_device_rec *>(std::calloc(1, sizeof(wg_device_rec)));
	if (!c)
		return nullptr;
	std::memcpy(c->name, want->name, sizeof c->name);
	/* The kernel drops every session when the private key changes; it is
	 * sent only then. */
	if (!(have->flags & DEV_HAS_PRIVATE_KEY) || !keys_equal(want->private_key, have->private_key)) {
		c->flags |= DEV_HAS_PRIVATE_KEY;
		std::memcpy(c->private_key, want->private_key, sizeof c->private_key);
	}
	if (want->listen_port ? want->listen_port != have->listen_port : clear_port) {
		c->flags |= DEV_HAS_LISTEN_PORT;
		c->listen_port = want->listen_port;
	}
	if (want->fwmark != have->fwmark) {
		c->flags |= DEV_HAS_FWMARK;
		c->fwmark = want->fwmark;
	}
	if (!change_peers(c, want, have)) {
		wg_free_device(c);
		return nullptr;
	}
	return c;
}

void tunnel_keep_running_endpoints(tunnel_plan *pl, const wg_device_rec *have)
{
	size_t i = 0;
	for (wg_peer_rec *w = pl->dev->first_peer; w && i < pl->endpoint_choices.size(); w = w->next_peer, ++i) {
		const wg_peer_rec *h = find_peer(have, w->public_key);
		if (!h)
			continue;
		for (const wg_endpoint_rec &c : pl->endpoint_choices[i]) {
			if (same_endpoint(c, h->endpoint))
				w->endpoint = c;
		}
	}
}

bool tunnel_device_change_empty(const wg_device_rec *change) { return !change->flags && !change->first_peer; }

std::string tunnel_link_change(const char *iface, const tunnel_plan &pl, const link_now &now)
{
	std::string dev(iface);
	std::vector<std::string> have;
	for (const addr_rec &a : now.addrs) {
		/* The kernel's own link-local addresses are not the store's. */
		if (a.family == AF_INET6 && a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80)
			continue;
		ip_prefix p{};
		p.family = a.family;
		std::memcpy(p.addr, a.addr, sizeof p.addr);
		p.cidr = a.prefix_len;
		have.push_back(ip_prefix_text(p));
	}
	std::vector<std::string> want;
	for (const ip_prefix &a : pl.addresses)
		want.push_back(ip_prefix_text(a));
	std::string b;
	/* New addresses first: a link that loses its last IPv4 address loses
	 * its IPv4 routes with it. */
	for (const std::string &a : want) {
		if (!contains(have, a))
			b += "address add " + a + " dev " + dev + "\n";
	}
	for (const std::string &a : have) {
		if (!contains(want, a))
			b += "address del " + a + " dev " + dev + "\n";
	}
	if (now.mtu != pl.mtu)
		b += "link set dev " + dev + " mtu " + std::to_string(pl.mtu) + "\n";
	if (!now.up)
		b += "link set dev " + dev + " up\n";
	return b;
}

namespace {

/* `route VERB ...` for each route of `from` on the tunnel's link (or off
 * it) that `other` lacks, always naming the tunnel's own protocol. */
std::string route_lines(const char *verb, const char *iface, const std::vector<std::string> &from,
			const std::vector<std::string> &other, bool tunnel_link)
{
	std::string b;
	for (const std::string &r : from) {
		if (on_link(r, iface) == tunnel_link && !contains(other, r))
			b += std::string("route ") + verb + " " + r + " proto " + std::to_string(tunnel_route_protocol) + "\n";
	}
	return b;
}

} // namespace

std::string tunnel_route_adds(const char *iface, const std::vector<std::string> &ours,
			      const std::vector<std::string> &want, bool tunnel_link)
{
	return route_lines("add", iface, want, ours, tunnel_link);
}

std::string tunnel_route_dels(const char *iface, const std::vector<std::string> &ours,
			      const std::vector<std::string> &want, bool tunnel_link)
{
	return route_lines("del", iface, ours, want, tunnel_link);
}
