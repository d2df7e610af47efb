/* Stale peers and their endpoints resolved again (see endpoint_watch.h). */
#include "endpoint_watch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>
#include <string>

#include "decimal.h"
#include "shown_text.h"
#include "stored_value.h"
#include "wg_format.h"

namespace {

constexpr unsigned long longest_setting = 7 * 24 * 3600;

struct setting {
	const char *name; /* in qn_s2s.global, and in the config text */
	unsigned watch_settings::*field;
};

constexpr setting settings_table[] = {
	{"check_interval", &watch_settings::check_interval},
	{"max_handshake_age", &watch_settings::max_handshake_age},
};

void read_setting(uci_context *ctx, const setting &s, watch_settings *out)
{
	const std::string path = std::string("qn_s2s.global.") + s.name;
	const char *text = stored_text(ctx, path.c_str());
	if (!text)
		return;
	unsigned long v;
	if (!parse_decimal(text, 1, longest_setting, &v)) {
		std::fprintf(stderr, "s2s-watch: %s: bad value '%s' (expected seconds 1 to %lu); using %u\n",
			     path.c_str(), shown_text(text).c_str(), longest_setting, out->*s.field);
		return;
	}
	out->*s.field = static_cast<unsigned>(v);
}

const char *peer_option(uci_context *ctx, int index, const char *name)
{
	return stored_text(ctx, peer_path(index, name).c_str());
}

/* The package came in whole, keys included; they go before the context
 * returns the memory. */
void wipe_secret(uci_context *ctx, const char *type, int index, const char *name)
{
	char path[64];
	std::snprintf(path, sizeof path, "qn_s2s.@%s[%d].%s", type, index, name);
	uci_option *o = stored_option(ctx, path);
	if (o && o->type == UCI_TYPE_STRING && o->v.string)
		explicit_bzero(o->v.string, std::strlen(o->v.string));
}

void wipe_secrets(uci_context *ctx)
{
	for (int i = 0, n = qnuci_section_count(ctx, "qn_s2s.@interface"); i < n; ++i)
		wipe_secret(ctx, "interface", i, "private_key");
	for (int i = 0, n = qnuci_section_count(ctx, "qn_s2s.@peer"); i < n; ++i)
		wipe_secret(ctx, "peer", i, "preshared_key");
}

/* Why the stored peer index is not watched, as a line for the log, or ""
 * when its key and endpoint have their forms (then the key is in *key).
 * An endpoint of a valid form holds no blank or control character, so it
 * takes one line of the config text. */
std::string peer_refusal(int index, const char *key_text, const char *endpoint, wg_key_bytes key)
{
	const char *option = "public_key", *expected = "a WireGuard key (44 base64 characters)";
	const char *shown = key_text;
	if (wg_key_from_base64(key, key_text) == 0) {
		if (endpoint_form_ok(endpoint))
			return "";
		option = "endpoint";
		expected = "HOST:PORT or [IPV6]:PORT";
		shown = endpoint;
	}
	return "s2s-watch: " + peer_path(index, option) + ": bad value '" + shown_text(shown) + "' (expected " +
	       expected + "); its endpoint is not watched";
}

const watched_peer *find_peer(const std::vector<watched_peer> &peers, const uint8_t *key)
{
	for (const watched_peer &p : peers) {
		if (keys_equal(p.public_key, key))
			return &p;
	}
	return nullptr;
}

const name_answer *find_answer(const std::vector<name_answer> &answers, const std::string &endpoint)
{
	for (const name_answer &a : answers) {
		if (a.endpoint == endpoint)
			return &a;
	}
	return nullptr;
}

/* A note's key as the table keeps it.  Two conditions of one hash would
 * cost a line, never a decision. */
uint64_t note_hash(const std::string &key)
{
	uint64_t h = 0xcbf29ce484222325ULL; /* FNV-1a */
	for (unsigned char c : key)
		h = (h ^ c) * 0x100000001b3ULL;
	return h;
}

int note_at(const watch_notes &notes, uint64_t h)
{
	for (unsigned i = 0; i < notes.count; ++i) {
		if (notes.said[i] == h)
			return static_cast<int>(i);
	}
	return -1;
}

void drop_note(watch_notes *notes, unsigned at)
{
	std::memmove(&notes->said[at], &notes->said[at + 1], (notes->count - at - 1) * sizeof notes->said[0]);
	--notes->count;
}

/* Says line once: again only after forget() of its key, or once newer
 * notes have pushed it out. */
void say_once(watch_notes *notes, const std::string &key, const std::string &line)
{
	const uint64_t h = note_hash(key);
	if (note_at(*notes, h) >= 0)
		return;
	if (notes->count == watch_notes::capacity)
		drop_note(notes, 0);
	notes->said[notes->count++] = h;
	std::fputs(line.c_str(), stderr);
}

void forget(watch_notes *notes, const std::string &key)
{
	const int at = note_at(*notes, note_hash(key));
	if (at >= 0)
		drop_note(notes, static_cast<unsigned>(at));
}

const unsigned char *address_of(const wg_endpoint_rec &ep)
{
	return ep.addr.sa_family == AF_INET ? reinterpret_cast<const unsigned char *>(&ep.addr4.sin_addr)
					    : reinterpret_cast<const unsigned char *>(&ep.addr6.sin6_addr);
}

ip_prefix prefix_of(const wg_allowed_ip_rec &a)
{
	ip_prefix p{};
	p.family = a.family;
	std::memcpy(p.addr, a.family == AF_INET ? static_cast<const void *>(&a.ip4) : &a.ip6,
		    a.family == AF_INET ? 4 : 16);
	p.cidr = a.cidr;
	return p;
}

bool inside_tunnel(const wg_device_rec &dev, const endpoint_checks &checks, int family, const unsigned char *addr)
{
	for (const ip_prefix &n : checks.link_networks) {
		if (prefix_holds(n, family, addr))
			return true;
	}
	for (const wg_peer_rec *p = dev.first_peer; p; p = p->next_peer) {
		for (const wg_allowed_ip_rec *a = p->first_allowed_ip; a; a = a->next_allowed_ip) {
			if ((a->family == AF_INET || a->family == AF_INET6) && prefix_holds(prefix_of(*a), family, addr))
				return true;
		}
	}
	return false;
}

/* The route the kernel takes to addr: the longest prefix, then the lowest
 * metric, among the unicast routes with an output link. */
const route_rec *route_to(const std::vector<route_rec> &table, int family, const unsigned char *addr)
{
	const route_rec *best = nullptr;
	for (const route_rec &r : table) {
		ip_prefix p{};
		p.family = r.family;
		std::memcpy(p.addr, r.dst, sizeof p.addr);
		p.cidr = r.dst_len;
		if (r.family != family || r.type != RTN_UNICAST || r.dev.empty() || !prefix_holds(p, family, addr))
			continue;
		if (!best || r.dst_len > best->dst_len || (r.dst_len == best->dst_len && r.metric < best->metric))
			best = &r;
	}
	return best;
}

/* The usable address after the one the kernel sends to, or the first when
 * it sends to none of them; nullptr when that is where it sends already. */
const wg_endpoint_rec *next_address(const std::vector<const wg_endpoint_rec *> &usable, const wg_endpoint_rec &now)
{
	if (usable.empty())
		return nullptr;
	size_t next = 0;
	for (size_t i = 0; i < usable.size(); ++i) {
		if (same_endpoint(*usable[i], now))
			next = (i + 1) % usable.size();
	}
	return same_endpoint(*usable[next], now) ? nullptr : usable[next];
}

/* The answer's addresses the tunnel may send to.  A name that answers
 * refused addresses is said once, with the first of them, until it answers
 * none. */
std::vector<const wg_endpoint_rec *> usable_addresses(const wg_device_rec &dev, const name_answer &answer,
						      const endpoint_checks &checks, watch_notes *notes)
{
	const std::string refused = "refused " + answer.endpoint;
	std::vector<const wg_endpoint_rec *> usable;
	bool any_refused = false;
	for (const wg_endpoint_rec &ep : answer.addrs) {
		const char *why = watch_endpoint_refusal(dev, checks, ep);
		if (!why) {
			usable.push_back(&ep);
			continue;
		}
		if (!any_refused)
			say_once(notes, refused,
				 "s2s-watch: " + std::string(dev.name) + ": " + answer.endpoint + " answers " +
					 wg_format_endpoint(ep) + ", which " + why + "; not used\n");
		any_refused = true;
	}
	if (!any_refused)
		forget(notes, refused);
	return usable;
}

/* A peer record that changes nothing but the endpoint: the allowed IPs, the
 * keep-alive and the preshared key stay as they are, and update-only keeps
 * a peer that went meanwhile from coming back. */
bool append_endpoint_update(wg_device_rec *tree, const wg_peer_rec &now_at, const wg_endpoint_rec &to)
{
	wg_peer_rec *p = tree_append_peer(tree);
	if (!p)
		return false;
	std::memcpy(p->public_key, now_at.public_key, sizeof p->public_key);
	p->flags = PEER_UPDATE_ONLY;
	p->endpoint = to;
	return true;
}

/* Where the stale peer p is to send next, or nullptr to leave it. */
const wg_endpoint_rec *move_for(const wg_device_rec &dev, const wg_peer_rec &p, const name_answer &answer,
				const endpoint_checks &checks, watch_notes *notes)
{
	const std::string unresolved = "unresolved " + answer.endpoint;
	if (answer.result != endpoint_ok) {
		say_once(notes, unresolved,
			 "s2s-watch: " + std::string(dev.name) + ": cannot resolve " + answer.endpoint +
				 "; trying again soon, then at each check\n");
		return nullptr;
	}
	forget(notes, unresolved);
	return next_address(usable_addresses(dev, answer, checks, notes), p.endpoint);
}

} // namespace

void watch_read_config(uci_context *ctx, watch_settings *settings, std::vector<watched_peer> *peers,
		       std::vector<std::string> *refused)
{
	for (const setting &s : settings_table)
		read_setting(ctx, s, settings);
	int count = qnuci_section_count(ctx, "qn_s2s.@peer");
	for (int i = 0; i < count; ++i) {
		const char *key = peer_option(ctx, i, "public_key");
		const char *endpoint = peer_option(ctx, i, "endpoint");
		if (!key || !endpoint)
			continue; /* no name to follow; s2s-tunnel says what a peer lacks */
		watched_peer p;
		std::string why = peer_refusal(i, key, endpoint, p.public_key);
		if (!why.empty()) {
			if (refused)
				refused->push_back(why);
			continue;
		}
		p.endpoint = endpoint;
		peers->push_back(p);
	}
	wipe_secrets(ctx);
}

std::string watch_config_text(const watch_settings &settings, const std::vector<watched_peer> &peers,
			      const std::vector<std::string> &refused)
{
	std::string t;
	for (const setting &s : settings_table)
		t += std::string(s.name) + " " + std::to_string(settings.*s.field) + "\n";
	for (const watched_peer &p : peers) {
		wg_key_text key;
		wg_key_to_base64(key, p.public_key);
		t += std::string("peer ") + key + " " + p.endpoint + "\n";
	}
	for (const std::string &line : refused)
		t += "refused " + line + "\n";
	return t;
}

void watch_say_refused(const std::vector<std::string> &refused, std::vector<std::string> *said)
{
	for (const std::string &line : refused) {
		if (std::find(said->begin(), said->end(), line) == said->end())
			std::fprintf(stderr, "%s\n", line.c_str());
	}
	*said = refused;
}

bool watch_config_parse(const std::string &text, watch_settings *settings, std::vector<watched_peer> *peers,
			std::vector<std::string> *refused)
{
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			return false;
		const std::string line = text.substr(pos, end - pos);
		pos = end + 1;
		const size_t blank = line.find(' ');
		if (blank == std::string::npos)
			return false;
		const std::string word = line.substr(0, blank), rest = line.substr(blank + 1);
		if (word == "refused") {
			if (refused)
				refused->push_back(rest);
			continue;
		}
		if (word == "peer") {
			const size_t second = rest.find(' ');
			watched_peer p;
			if (second == std::string::npos ||
			    wg_key_from_base64(p.public_key, rest.substr(0, second).c_str()) != 0)
				return false;
			p.endpoint = rest.substr(second + 1);
			peers->push_back(p);
			continue;
		}
		const setting *s = nullptr;
		for (const setting &c : settings_table)
			s = word == c.name ? &c : s;
		unsigned long v;
		if (!s || !parse_decimal(rest.c_str(), 1, longest_setting, &v))
			return false;
		settings->*s->field = static_cast<unsigned>(v);
	}
	return true;
}

bool handshake_stale(const wg_peer_rec &peer, time_t now, unsigned max_age)
{
	int64_t at = peer.last_handshake_time.tv_sec;
	if (at == 0 && peer.last_handshake_time.tv_nsec == 0)
		return true;
	return static_cast<int64_t>(now) - at >= static_cast<int64_t>(max_age);
}

std::vector<std::string> watch_names_due(const wg_device_rec &dev, const std::vector<watched_peer> &peers,
					 const watch_settings &settings, time_t now)
{
	std::vector<std::string> due;
	for (const wg_peer_rec *p = dev.first_peer; p; p = p->next_peer) {
		const watched_peer *stored = find_peer(peers, p->public_key);
		if (stored && handshake_stale(*p, now, settings.max_handshake_age) &&
		    std::find(due.begin(), due.end(), stored->endpoint) == due.end())
			due.push_back(stored->endpoint);
	}
	return due;
}

bool watch_peers_waiting(const wg_device_rec &dev, const std::vector<watched_peer> &peers)
{
	for (const wg_peer_rec *p = dev.first_peer; p; p = p->next_peer) {
		if (p->endpoint.addr.sa_family == 0 && find_peer(peers, p->public_key))
			return true;
	}
	return false;
}

unsigned watch_next_rest(const watch_settings &settings, bool waiting, watch_pace *pace)
{
	constexpr unsigned first_retry = 2;
	if (!waiting) {
		pace->waiting_rest = 0;
		return settings.check_interval;
	}
	const unsigned next = pace->waiting_rest ? pace->waiting_rest * 2 : first_retry;
	pace->waiting_rest = std::min(next, settings.check_interval);
	return pace->waiting_rest;
}

name_answer watch_resolve(const std::string &endpoint)
{
	name_answer a;
	a.endpoint = endpoint;
	a.result = parse_endpoint_all(endpoint.c_str(), &a.addrs);
	return a;
}

const char *watch_endpoint_refusal(const wg_device_rec &dev, const endpoint_checks &checks,
				   const wg_endpoint_rec &ep)
{
	if (const char *why = endpoint_refusal(ep, checks.own))
		return why;
	const int family = ep.addr.sa_family;
	const unsigned char *addr = address_of(ep);
	if (!inside_tunnel(dev, checks, family, addr))
		return nullptr;
	const route_rec *way = route_to(checks.table, family, addr);
	if (!way || way->dev == checks.iface)
		return "lies inside the tunnel's own prefixes and would be sent through the tunnel itself";
	return nullptr;
}

wg_device_rec *watch_endpoint_updates(const wg_device_rec &dev, const std::vector<watched_peer> &peers,
				      const watch_settings &settings, time_t now,
				      const std::vector<name_answer> &answers, const endpoint_checks &checks,
				      watch_notes *notes)
{
	wg_device_rec *tree = nullptr;
	for (const wg_peer_rec *p = dev.first_peer; p; p = p->next_peer) {
		const watched_peer *stored = find_peer(peers, p->public_key);
		if (!stored || !handshake_stale(*p, now, settings.max_handshake_age))
			continue;
		const name_answer *answer = find_answer(answers, stored->endpoint);
		const wg_endpoint_rec *to = answer ? move_for(dev, *p, *answer, checks, notes) : nullptr;
		if (!to)
			continue;
		if (!tree) {
			tree = static_cast<wg_device_rec *>(std::calloc(1, sizeof(wg_device_rec)));
			if (!tree)
				return nullptr;
			std::memcpy(tree->name, dev.name, sizeof tree->name);
		}
		if (!append_endpoint_update(tree, *p, *to)) {
			wg_free_device(tree);
			return nullptr;
		}
		const std::string was = wg_format_endpoint(p->endpoint);
		std::fprintf(stderr, "s2s-watch: %s: %s now resolves to %s (was %s)\n", dev.name,
			     stored->endpoint.c_str(), wg_format_endpoint(*to).c_str(), was.empty() ? "none" : was.c_str());
	}
	return tree;
}
