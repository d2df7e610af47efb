/*
 * What s2s-watch decides each round: which peers of a running tunnel have
 * gone quiet for too long, which address of their stored endpoint's name
 * they are to try next, and whether the tunnel may send there at all.
 */
#ifndef ROUTER_PROGRAMS_ENDPOINT_WATCH_H
#define ROUTER_PROGRAMS_ENDPOINT_WATCH_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "route_table.h"
#include "tunnel_plan.h"
#include "qnuci.h"
#include "uci_records.h"
#include "wgctl_api.h"

/* Stored in qn_s2s.global as check_interval and max_handshake_age, in
 * seconds.  A working tunnel hands shake again every two minutes while it
 * carries anything (the keep-alive included), so an age well past that
 * means the peer no longer answers where we send. */
struct watch_settings {
	unsigned check_interval = 60;
	unsigned max_handshake_age = 180;
};

/* A stored peer with an endpoint: its key, and the endpoint as stored
 * (HOST:PORT or [IPV6]:PORT), which is resolved again on each use. */
struct watched_peer {
	wg_key_bytes public_key;
	std::string endpoint;
};

/* Reads the settings (a bad or absent one keeps its default, with one line
 * on standard error for a bad one) and every peer section with a public key
 * and an endpoint, from the package qn_s2s in ctx.  A peer whose key or
 * endpoint does not have its form is not watched: why goes to *refused, a
 * line of the log each (without its newline), when refused is given.  The
 * package holds the tunnel's keys, so s2s-watch calls this only in a child
 * process of its own, which hands over what it read as watch_config_text. */
void watch_read_config(uci_context *ctx, watch_settings *settings, std::vector<watched_peer> *peers,
		       std::vector<std::string> *refused = nullptr);
std::string watch_config_text(const watch_settings &settings, const std::vector<watched_peer> &peers,
			      const std::vector<std::string> &refused = {});
/* false for a text that is not one watch_config_text writes. */
bool watch_config_parse(const std::string &text, watch_settings *settings, std::vector<watched_peer> *peers,
			std::vector<std::string> *refused = nullptr);

/* True when the peer has not completed a handshake within max_age seconds
 * of now, or never has.  A handshake "in the future" (the clock was set
 * back) counts as fresh. */
bool handshake_stale(const wg_peer_rec &peer, time_t now, unsigned max_age);

/* The stored endpoints of dev's stale peers, each once: what to resolve
 * before the peers are looked at again. */
std::vector<std::string> watch_names_due(const wg_device_rec &dev, const std::vector<watched_peer> &peers,
					 const watch_settings &settings, time_t now);

/* Whether a stored peer of dev waits for its name: it has no endpoint, as
 * its name did not answer when the tunnel came up (or answered only
 * addresses the tunnel may not send to), and has not answered since. */
bool watch_peers_waiting(const wg_device_rec &dev, const std::vector<watched_peer> &peers);

/* How long the watcher rests before its next look.  While a peer waits for
 * its name, soon and then less often (2, 4, 8 ... seconds, up to the check
 * interval), so that a name that answers late (a resolver or a dynamic DNS
 * record ready some time after the boot) brings its peer up within seconds
 * rather than at the next check; else the check interval.  pace keeps the
 * last rest while a peer waits; a wake-up or no peer waiting starts it
 * again. */
struct watch_pace {
	unsigned waiting_rest = 0;
};
unsigned watch_next_rest(const watch_settings &settings, bool waiting, watch_pace *pace);

/* What the resolver said of one stored endpoint. */
struct name_answer {
	std::string endpoint;
	endpoint_result result = endpoint_unresolved;
	std::vector<wg_endpoint_rec> addrs;
};
name_answer watch_resolve(const std::string &endpoint);

/* What the checks of an endpoint need to know of the router now: the
 * tunnel's link, the router's own addresses, the networks of the link's
 * addresses, and the main routing table. */
struct endpoint_checks {
	std::string iface;
	std::vector<ip_prefix> own;
	std::vector<ip_prefix> link_networks;
	std::vector<route_rec> table;
};

/* Why the tunnel of dev may not send to ep, or nullptr: the addresses
 * s2s-tunnel up refuses (endpoint_refusal), and one inside the tunnel's own
 * prefixes (its link's networks and the peers' allowed IPs) that the
 * routing table would send through the tunnel itself. */
const char *watch_endpoint_refusal(const wg_device_rec &dev, const endpoint_checks &checks,
				   const wg_endpoint_rec &ep);

/* What the watcher has said already, so that a lasting condition (a name
 * that does not resolve, a name that answers addresses it refuses) is said
 * once per name, whatever addresses the name answers each time.  A fixed
 * few, oldest out: a resolver that answers anew at every check, or a flood
 * of names, cannot make it grow; a condition pushed out is said again. */
struct watch_notes {
	static constexpr unsigned capacity = 64;
	uint64_t said[capacity] = {}; /* hashes of the conditions, oldest first */
	unsigned count = 0;
};

/* Says each refusal of watch_read_config on standard error once for as
 * long as it lasts (the stored peers are read again every round): those
 * not among *said, the last round's, which then become this round's. */
void watch_say_refused(const std::vector<std::string> &refused, std::vector<std::string> *said);

/* For every stale peer of dev with a stored endpoint among answers: the
 * next usable address of its name after the one the kernel sends to (the
 * first when it sends to none of them), when that is another one.  A
 * device tree for wg_set_device naming only those peers, each with its
 * key, the new endpoint and PEER_UPDATE_ONLY, so that their sessions,
 * allowed IPs and keep-alives stay as they are and a peer removed meanwhile
 * stays removed.  nullptr when nothing is to change (or memory ran out);
 * release with wg_free_device. */
wg_device_rec *watch_endpoint_updates(const wg_device_rec &dev, const std::vector<watched_peer> &peers,
				      const watch_settings &settings, time_t now,
				      const std::vector<name_answer> &answers, const endpoint_checks &checks,
				      watch_notes *notes);

#endif
