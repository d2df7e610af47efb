// What s2s-watch decides each round: which peers of a running tunnel have
// gone quiet for too long, and where their stored endpoint names point now.
#ifndef ROUTER_PROGRAMS_ENDPOINT_WATCH_H
#define ROUTER_PROGRAMS_ENDPOINT_WATCH_H

#include <ctime>
#include <string>
#include <vector>

#include "uci_store.h"
#include "wgctl_api.h"

// Stored in qn_s2s.global as check_interval and max_handshake_age, in
// seconds.  A working tunnel hands shake again every two minutes while it
// carries anything (the keep-alive included), so an age well past that
// means the peer no longer answers where we send.
struct watch_settings {
	unsigned check_interval = 60;
	unsigned max_handshake_age = 180;
};

// A stored peer with an endpoint: its key, and the endpoint as stored
// (HOST:PORT or [IPV6]:PORT), which is resolved again on each use.
struct watched_peer {
	wg_key_bytes public_key;
	std::string endpoint;
};

// Reads the settings (a bad or absent one keeps its default, with one line
// on standard error for a bad one) and every peer section with a public key
// and an endpoint, from the package qn_s2s in ctx.
void watch_read_config(uci_context *ctx, watch_settings *settings, std::vector<watched_peer> *peers);

// True when the peer has not completed a handshake within max_age seconds
// of now, or never has.  A handshake "in the future" (the clock was set
// back) counts as fresh.
bool handshake_stale(const wg_peer_rec &peer, time_t now, unsigned max_age);

// For every peer of dev whose handshake is stale and whose stored endpoint
// now resolves to another address than the one the kernel sends to: a
// device tree for wg_set_device naming only those peers, each with its key
// and new endpoint and nothing else, so that their sessions, allowed IPs
// and keep-alives stay as they are.  nullptr when nothing is to change (or
// memory ran out); release with wg_free_device.  A name that does not
// resolve leaves its peer alone until the next round.
wg_device_rec *watch_endpoint_updates(const wg_device_rec &dev, const std::vector<watched_peer> &peers,
				      const watch_settings &settings, time_t now);

#endif
