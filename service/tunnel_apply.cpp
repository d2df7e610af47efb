/* Bringing a running tunnel to its stored configuration (see tunnel_apply.h). */
#include "tunnel_apply.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>

#include "wg_format.h"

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

/* A prefix as a key that sorts: family, length, then the network's bytes. */
using prefix_key = std::array<unsigned char, 18>;

prefix_key key_of(const ip_prefix &p)
{
	prefix_key k{};
	k[0] = p.family == AF_INET ? 4 : 6;
	k[1] = static_cast<unsigned char>(p.cidr);
	const ip_prefix n = network_of(p);
	std::memcpy(&k[2], n.addr, addr_bytes(p.family));
	return k;
}

/*
 * A tunnel may carry ten thousand allowed IPs and a table as many routes;
 * the questions below (is this route ours, is this prefix taken, which
 * prefix holds this address) are each asked of every route.  So each list
 * is sorted once and searched, never compared item by item with all the
 * others.
 */

/* The places of the first item of each key, in the items' order. */
template <typename K>
std::vector<size_t> first_places(const std::vector<K> &keys)
{
	std::vector<size_t> order(keys.size());
	for (size_t i = 0; i < order.size(); ++i)
		order[i] = i;
	std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
		return keys[a] < keys[b] || (!(keys[b] < keys[a]) && a < b);
	});
	std::vector<size_t> first;
	for (size_t k = 0; k < order.size(); ++k) {
		if (k == 0 || keys[order[k - 1]] < keys[order[k]])
			first.push_back(order[k]);
	}
	std::sort(first.begin(), first.end());
	return first;
}

/* The texts in their order, each once. */
std::vector<std::string> each_once(const std::vector<std::string> &texts)
{
	std::vector<std::string> out;
	for (size_t i : first_places(texts))
		out.push_back(texts[i]);
	return out;
}

struct text_set {
	std::vector<std::string> sorted;
};

text_set make_set(std::vector<std::string> texts)
{
	std::sort(texts.begin(), texts.end());
	return text_set{std::move(texts)};
}

bool contains(const text_set &set, const std::string &s)
{
	return std::binary_search(set.sorted.begin(), set.sorted.end(), s);
}

/* Prefixes asked which of them holds an address: one search per length
 * that occurs among them. */
struct prefix_set {
	std::vector<prefix_key> keys;
	bool lengths[2][129] = {};
};

void add_prefix(prefix_set *s, const ip_prefix &p)
{
	s->keys.push_back(key_of(p));
	s->lengths[p.family == AF_INET6][p.cidr] = true;
}

void seal(prefix_set *s) { std::sort(s->keys.begin(), s->keys.end()); }

bool holds(const prefix_set &s, int family, const unsigned char *addr)
{
	ip_prefix p{};
	p.family = family;
	std::memcpy(p.addr, addr, addr_bytes(family));
	for (unsigned len = 0; len <= full_length(family); ++len) {
		p.cidr = len;
		if (s.lengths[family == AF_INET6][len] && std::binary_search(s.keys.begin(), s.keys.end(), key_of(p)))
			return true;
	}
	return false;
}

void refuse(const std::string &option, const std::string &why)
{
	std::fprintf(stderr, "s2s-tunnel: %s: %s\n", option.c_str(), why.c_str());
}

/* Someone else's routes by the key the kernel would make ours replace them
 * by: prefix and metric (and no TOS), the first of the table's for each. */
struct held_route {
	prefix_key key;
	unsigned metric;
	size_t index;
	bool operator<(const held_route &o) const
	{
		return key < o.key || (key == o.key && (metric < o.metric || (metric == o.metric && index < o.index)));
	}
};

std::vector<held_route> others_routes(const std::vector<route_rec> &table, const text_set &ours)
{
	std::vector<held_route> held;
	for (size_t i = 0; i < table.size(); ++i) {
		const route_rec &r = table[i];
		if (r.tos == 0 && !contains(ours, route_words(r)))
			held.push_back({key_of(prefix_of(r)), r.metric, i});
	}
	std::sort(held.begin(), held.end());
	return held;
}

const route_rec *holder_of(const wanted_route &w, const std::vector<route_rec> &table,
			   const std::vector<held_route> &held)
{
	const held_route want{key_of(w.dst), w.metric, 0};
	auto at = std::lower_bound(held.begin(), held.end(), want);
	return at != held.end() && at->key == want.key && at->metric == want.metric ? &table[at->index] : nullptr;
}

/* The unicast routes out that are not the tunnel's: the ways its own
 * packets may take. */
std::vector<const route_rec *> ways_out(const char *iface, const std::vector<route_rec> &table, const text_set &ours)
{
	std::vector<const route_rec *> out;
	for (const route_rec &r : table) {
		if (r.type == RTN_UNICAST && !r.dev.empty() && r.dev != iface && !contains(ours, route_words(r)))
			out.push_back(&r);
	}
	return out;
}

/* The route the table without the tunnel takes to addr: the longest prefix,
 * then the lowest metric. */
const route_rec *way_out(int family, const unsigned char *addr, const std::vector<const route_rec *> &ways)
{
	const route_rec *best = nullptr;
	for (const route_rec *r : ways) {
		if (r->family != family || !prefix_holds(prefix_of(*r), family, addr))
			continue;
		if (!best || r->dst_len > best->dst_len || (r->dst_len == best->dst_len && r->metric < best->metric))
			best = r;
	}
	return best;
}

/* Each allowed IP's route, in the store's order. */
std::vector<wanted_route> allowed_ip_routes(const char *iface, const tunnel_plan &pl)
{
	std::vector<wanted_route> all;
	int index = 0;
	for (const wg_peer_rec *p = pl.dev->first_peer; p; p = p->next_peer, ++index) {
		const std::string option = peer_path(index, "allowed_ips");
		for (const wg_allowed_ip_rec *a = p->first_allowed_ip; a; a = a->next_allowed_ip) {
			wanted_route w;
			w.dst = prefix_of(*a);
			w.dev = iface;
			w.metric = kernel_metric(w.dst.family, pl.metric);
			w.option = option;
			all.push_back(w);
		}
	}
	return all;
}

/* One route per allowed IP; an allowed IP that two peers name is one route.
 * A prefix that the link's own address already routes at the same metric is
 * left to the kernel's route. */
bool tunnel_routes(const char *iface, const tunnel_plan &pl, const std::vector<route_rec> &table,
		   const text_set &ours, std::vector<wanted_route> *out)
{
	const std::vector<wanted_route> all = allowed_ip_routes(iface, pl);
	std::vector<prefix_key> keys;
	for (const wanted_route &w : all)
		keys.push_back(key_of(w.dst));
	const std::vector<held_route> held = others_routes(table, ours);
	for (size_t i : first_places(keys)) {
		const wanted_route &w = all[i];
		const route_rec *holder = holder_of(w, table, held);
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
	return true;
}

const unsigned char *endpoint_addr(const wg_endpoint_rec &ep)
{
	if (ep.addr.sa_family == AF_INET)
		return reinterpret_cast<const unsigned char *>(&ep.addr4.sin_addr);
	if (ep.addr.sa_family == AF_INET6)
		return reinterpret_cast<const unsigned char *>(&ep.addr6.sin6_addr);
	return nullptr;
}

/* What the endpoint checks ask of the table and of the tunnel's routes. */
struct endpoint_lookups {
	std::vector<const route_rec *> ways;			/* ways out that are not the tunnel's */
	prefix_set covered;					/* the tunnel's routes and its link's networks */
	std::vector<std::pair<prefix_key, size_t>> tunnel_route; /* the tunnel's routes by prefix */
	const std::vector<wanted_route> *routes = nullptr;
};

endpoint_lookups make_lookups(const char *iface, const tunnel_plan &pl, const std::vector<route_rec> &table,
			      const text_set &ours, const std::vector<wanted_route> &routes)
{
	endpoint_lookups l;
	l.ways = ways_out(iface, table, ours);
	for (size_t i = 0; i < routes.size(); ++i) {
		add_prefix(&l.covered, routes[i].dst);
		l.tunnel_route.push_back({key_of(routes[i].dst), i});
	}
	for (const ip_prefix &a : pl.addresses)
		add_prefix(&l.covered, network_of(a));
	seal(&l.covered);
	std::sort(l.tunnel_route.begin(), l.tunnel_route.end());
	l.routes = &routes;
	return l;
}

/* How the tunnel's own packets to one endpoint leave the router: as the
 * table sends them (outside the tunnel's prefixes, or pinned by a host
 * route of the router's), by a host route of the tunnel's around it, or
 * not at all: no way out but the tunnel, or the tunnel's own route to the
 * endpoint itself in the way. */
struct endpoint_way {
	bool host_route = false;
	wanted_route h;
	bool no_way_out = false;
	const wanted_route *in_the_way = nullptr;
	bool works() const { return !no_way_out && !in_the_way; }
};

endpoint_way way_for(const endpoint_lookups &l, const wg_endpoint_rec &ep, const std::string &option)
{
	endpoint_way way;
	const unsigned char *addr = endpoint_addr(ep);
	const int family = ep.addr.sa_family;
	if (!addr || !holds(l.covered, family, addr))
		return way;
	const route_rec *out = way_out(family, addr, l.ways);
	if (!out) {
		way.no_way_out = true;
		return way;
	}
	if (out->dst_len == full_length(family) && out->metric <= host_route_metric(family))
		return way; /* already pinned by a host route of the router's */
	wanted_route &h = way.h;
	h.dst.family = family;
	std::memcpy(h.dst.addr, addr, addr_bytes(family));
	h.dst.cidr = full_length(family);
	h.has_gateway = out->has_gateway;
	std::memcpy(h.gateway, out->gateway, sizeof h.gateway);
	h.dev = out->dev;
	h.metric = host_route_metric(family);
	h.option = option;
	const std::pair<prefix_key, size_t> at_key{key_of(h.dst), 0};
	auto at = std::lower_bound(l.tunnel_route.begin(), l.tunnel_route.end(), at_key);
	if (at != l.tunnel_route.end() && at->first == at_key.first && (*l.routes)[at->second].metric <= h.metric) {
		way.in_the_way = &(*l.routes)[at->second];
		return way;
	}
	way.host_route = true;
	return way;
}

/* An endpoint stored as an address that cannot work is a bad value. */
void refuse_endpoint(const endpoint_way &way, const wg_endpoint_rec &ep, const std::string &option)
{
	const std::string shown = addr_text(ep.addr.sa_family, endpoint_addr(ep));
	if (way.no_way_out)
		refuse(option, shown + " lies inside the tunnel's own prefixes and the router has no other route to it: "
				       "the tunnel could never reach this peer");
	else
		refuse(way.in_the_way->option, ip_prefix_text(way.in_the_way->dst) + " at metric " +
						       std::to_string(way.in_the_way->metric) + " is the endpoint of " +
						       option +
						       ": the tunnel's own packets could not leave it (give "
						       "qn_s2s.wg1.metric a higher value)");
}

/* A name's answer is no stored value: one that cannot work costs only its
 * own peer its endpoint.  The peer takes the first of the name's addresses
 * that works, starting from the one chosen, or none until s2s-watch finds
 * the name answering one it may send to; each passed over is said. */
endpoint_way named_way(const endpoint_lookups &l, wg_peer_rec *p, const std::vector<wg_endpoint_rec> &choices,
		       const std::string &host, const std::string &option)
{
	std::vector<wg_endpoint_rec> order = {p->endpoint};
	for (const wg_endpoint_rec &c : choices) {
		if (!same_endpoint(c, p->endpoint))
			order.push_back(c);
	}
	for (size_t i = 0; i < order.size(); ++i) {
		const endpoint_way way = way_for(l, order[i], option);
		if (way.works()) {
			p->endpoint = order[i];
			return way;
		}
		const std::string why = way.no_way_out ? "lies inside the tunnel's own prefixes and the router has no other "
							 "route to it"
						       : "lies inside the tunnel's own route " + words_of(*way.in_the_way) +
								 " (of " + way.in_the_way->option + ")";
		std::fprintf(stderr, "s2s-tunnel: %s: '%s' answers %s, which %s; %s\n", option.c_str(), host.c_str(),
			     wg_format_endpoint(order[i]).c_str(), why.c_str(),
			     i + 1 < order.size() ? "its next address is tried"
						  : ("the peer is set without its endpoint until '" + host +
						     "' answers with an address it may send to")
							    .c_str());
	}
	p->endpoint = wg_endpoint_rec{};
	return endpoint_way{};
}

/* A host route to every endpoint inside the tunnel's prefixes, through the
 * way the router took to it before the tunnel. */
bool endpoint_routes(const char *iface, tunnel_plan *pl, const std::vector<route_rec> &table, const text_set &ours,
		     std::vector<wanted_route> *routes)
{
	const endpoint_lookups l = make_lookups(iface, *pl, table, ours, *routes);
	std::vector<wanted_route> hosts;
	std::vector<std::string> host_words;
	size_t index = 0;
	for (wg_peer_rec *p = pl->dev->first_peer; p; p = p->next_peer, ++index) {
		if (!endpoint_addr(p->endpoint))
			continue;
		const std::string option = peer_path(static_cast<int>(index), "endpoint");
		const std::string *host = index < pl->endpoint_hosts.size() && !pl->endpoint_hosts[index].empty()
						  ? &pl->endpoint_hosts[index]
						  : nullptr;
		endpoint_way way;
		if (host) {
			way = named_way(l, p, index < pl->endpoint_choices.size() ? pl->endpoint_choices[index]
										  : std::vector<wg_endpoint_rec>{},
					*host, option);
		} else {
			way = way_for(l, p->endpoint, option);
			if (!way.works()) {
				refuse_endpoint(way, p->endpoint, option);
				return false;
			}
		}
		if (way.host_route) {
			hosts.push_back(way.h);
			host_words.push_back(words_of(way.h));
		}
	}
	for (size_t i : first_places(host_words))
		routes->push_back(hosts[i]);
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
	const text_set recorded = make_set(st.routes);
	std::vector<std::string> found;
	for (const route_rec &r : table) {
		if (r.protocol != tunnel_route_protocol)
			continue;
		std::string w = route_words(r);
		if (r.dev == iface || contains(recorded, w))
			found.push_back(std::move(w));
	}
	return each_once(found);
}

bool tunnel_wanted_routes(const char *iface, tunnel_plan *pl, const std::vector<route_rec> &table,
			  const std::vector<std::string> &ours, std::vector<std::string> *want)
{
	std::vector<wanted_route> routes;
	const text_set our_set = make_set(ours);
	if (!tunnel_routes(iface, *pl, table, our_set, &routes) || !endpoint_routes(iface, pl, table, our_set, &routes))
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
	const text_set have_set = make_set(have), want_set = make_set(want);
	std::string b;
	/* New addresses first: a link that loses its last IPv4 address loses
	 * its IPv4 routes with it. */
	for (const std::string &a : want) {
		if (!contains(have_set, a))
			b += "address add " + a + " dev " + dev + "\n";
	}
	for (const std::string &a : have) {
		if (!contains(want_set, a))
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
	const text_set others = make_set(other);
	std::string b;
	for (const std::string &r : from) {
		if (on_link(r, iface) == tunnel_link && !contains(others, r))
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
