// Stale peers and their endpoints resolved again (see endpoint_watch.h).
#include "endpoint_watch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decimal.h"
#include "tunnel_plan.h"
#include "wg_format.h"

namespace {

constexpr unsigned long longest_setting = 7 * 24 * 3600;

struct setting {
	const char *path;
	unsigned watch_settings::*field;
};

constexpr setting settings_table[] = {
	{"qn_s2s.global.check_interval", &watch_settings::check_interval},
	{"qn_s2s.global.max_handshake_age", &watch_settings::max_handshake_age},
};

void read_setting(uci_context *ctx, const setting &s, watch_settings *out)
{
	const char *text = qnuci_get(ctx, s.path);
	if (!text)
		return;
	unsigned long v;
	if (!parse_decimal(text, 1, longest_setting, &v)) {
		std::fprintf(stderr, "s2s-watch: %s: bad value '%s' (expected seconds 1 to %lu); using %u\n", s.path,
			     text, longest_setting, out->*s.field);
		return;
	}
	out->*s.field = static_cast<unsigned>(v);
}

const char *peer_option(uci_context *ctx, int index, const char *name)
{
	return qnuci_get(ctx, peer_path(index, name).c_str());
}

// The package came in whole, keys included; they go before the context
// returns the memory.
void wipe_secret(uci_context *ctx, const char *type, int index, const char *name)
{
	char path[64];
	std::snprintf(path, sizeof path, "qn_s2s.@%s[%d].%s", type, index, name);
	uci_option *o = qnuci_get_option(ctx, path);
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

const watched_peer *find_peer(const std::vector<watched_peer> &peers, const uint8_t *key)
{
	for (const watched_peer &p : peers) {
		if (std::memcmp(p.public_key, key, sizeof p.public_key) == 0)
			return &p;
	}
	return nullptr;
}

// A peer record that changes nothing but the endpoint: no flags, so the
// allowed IPs, the keep-alive and the preshared key stay as they are.
bool append_endpoint_update(wg_device_rec *tree, const wg_peer_rec &now_at, const wg_endpoint_rec &to)
{
	wg_peer_rec *p = append_peer(tree);
	if (!p)
		return false;
	std::memcpy(p->public_key, now_at.public_key, sizeof p->public_key);
	p->endpoint = to;
	return true;
}

} // namespace

void watch_read_config(uci_context *ctx, watch_settings *settings, std::vector<watched_peer> *peers)
{
	for (const setting &s : settings_table)
		read_setting(ctx, s, settings);
	int count = qnuci_section_count(ctx, "qn_s2s.@peer");
	for (int i = 0; i < count; ++i) {
		const char *key = peer_option(ctx, i, "public_key");
		const char *endpoint = peer_option(ctx, i, "endpoint");
		watched_peer p;
		if (!key || !endpoint || wg_key_from_base64(p.public_key, key) != 0)
			continue; // s2s-tunnel refused such a configuration already
		p.endpoint = endpoint;
		peers->push_back(p);
	}
	wipe_secrets(ctx);
}

bool handshake_stale(const wg_peer_rec &peer, time_t now, unsigned max_age)
{
	int64_t at = peer.last_handshake_time.tv_sec;
	if (at == 0 && peer.last_handshake_time.tv_nsec == 0)
		return true;
	return static_cast<int64_t>(now) - at >= static_cast<int64_t>(max_age);
}

wg_device_rec *watch_endpoint_updates(const wg_device_rec &dev, const std::vector<watched_peer> &peers,
				      const watch_settings &settings, time_t now)
{
	wg_device_rec *tree = nullptr;
	for (const wg_peer_rec *p = dev.first_peer; p; p = p->next_peer) {
		const watched_peer *stored = find_peer(peers, p->public_key);
		if (!stored || !handshake_stale(*p, now, settings.max_handshake_age))
			continue;
		wg_endpoint_rec resolved{};
		if (parse_endpoint(stored->endpoint.c_str(), &resolved) != endpoint_ok) {
			std::fprintf(stderr, "s2s-watch: %s: cannot resolve %s; trying again later\n", dev.name,
				     stored->endpoint.c_str());
			continue;
		}
		std::string to = wg_format_endpoint(resolved);
		std::string was = wg_format_endpoint(p->endpoint);
		if (to == was)
			continue;
		if (!tree) {
			tree = static_cast<wg_device_rec *>(std::calloc(1, sizeof(wg_device_rec)));
			if (!tree)
				return nullptr;
			std::memcpy(tree->name, dev.name, sizeof tree->name);
		}
		if (!append_endpoint_update(tree, *p, resolved)) {
			wg_free_device(tree);
			return nullptr;
		}
		std::fprintf(stderr, "s2s-watch: %s: %s now resolves to %s (was %s)\n", dev.name,
			     stored->endpoint.c_str(), to.c_str(), was.empty() ? "none" : was.c_str());
	}
	return tree;
}
