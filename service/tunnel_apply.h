/*
 * How s2s-tunnel brings a running link to the stored configuration without
 * an outage: it compares what the link and the routing table have with what
 * the plan wants and changes only what differs.  Peers that stay keep their
 * sessions and learnt endpoints, routes that are not the tunnel's are never
 * replaced or removed, and the tunnel's own packets keep leaving through the
 * way they took before it.
 */
#ifndef ROUTER_PROGRAMS_TUNNEL_APPLY_H
#define ROUTER_PROGRAMS_TUNNEL_APPLY_H

#include <string>
#include <vector>

#include "route_table.h"
#include "tunnel_plan.h"

/* The route protocol the tunnel's routes carry, so that a delete can only
 * ever match a route the tunnel installed. */
constexpr unsigned tunnel_route_protocol = 115;

/* What an up left behind for the next up and down (kept in RAM, as the
 * routes and the link are). */
struct tunnel_state {
	bool fixed_port = false;	 /* the listen port came from the store */
	std::vector<std::string> routes; /* each route up installed, in ip's words */
};
std::string tunnel_state_text(const tunnel_state &st);
tunnel_state tunnel_state_parse(const std::string &text);

/* A route in ip's words: "DST/LEN [via GATEWAY] dev DEV metric M". */
std::string route_words(const route_rec &r);

/* The table's routes that are the tunnel's: carrying its protocol, and on
 * its link or among those the last up installed. */
std::vector<std::string> tunnel_routes_now(const char *iface, const std::vector<route_rec> &table,
					   const tunnel_state &st);

/* The routes the tunnel must have: one per allowed IP through iface at the
 * stored metric, and a host route to each endpoint that the tunnel's own
 * prefixes cover, the way the table without the tunnel sends it.  A route
 * that would take the place of someone else's, or an endpoint stored as an
 * address that could only be reached through the tunnel itself, is refused
 * with one line on standard error naming the option.  A peer stored by host
 * name whose answer could only be reached so takes the name's next address
 * that can, or goes without an endpoint (its record in pl changed, and said
 * on standard error) until s2s-watch finds the name answering one. */
bool tunnel_wanted_routes(const char *iface, tunnel_plan *pl, const std::vector<route_rec> &table,
			  const std::vector<std::string> &ours, std::vector<std::string> *want);

/* The device request that turns have (the running link) into want: only
 * what differs, peers that went removed, new ones added, no peer replaced.
 * clear_port: the running port was the store's and the store has none now.
 * Returns a tree for wg_set_device (nullptr when out of memory) whose flags
 * and peers are empty when nothing differs; release it with wg_free_device. */
wg_device_rec *tunnel_device_change(const wg_device_rec *want, const wg_device_rec *have, bool clear_port);
bool tunnel_device_change_empty(const wg_device_rec *change);

/* A peer whose host name has several addresses keeps the one the running
 * link sends to when the name still has it (s2s-watch may have moved it
 * there from a dead one), instead of going back to the first. */
void tunnel_keep_running_endpoints(tunnel_plan *pl, const wg_device_rec *have);

/* What the link has now. */
struct link_now {
	unsigned mtu = 0;
	bool up = false;
	std::vector<addr_rec> addrs;
};

/* The iproute2 batch that gives the link the plan's addresses, MTU and state,
 * changing only what differs. */
std::string tunnel_link_change(const char *iface, const tunnel_plan &pl, const link_now &now);

/* The iproute2 batches that add the routes of want that ours lacks, and
 * delete those of ours that want lacks, either the ones through the
 * tunnel's link or the ones to its endpoints through other links.  up adds
 * the endpoint routes before the peers change and deletes the old ones
 * last, so that the tunnel's own packets never take the tunnel. */
std::string tunnel_route_adds(const char *iface, const std::vector<std::string> &ours,
			      const std::vector<std::string> &want, bool tunnel_link);
std::string tunnel_route_dels(const char *iface, const std::vector<std::string> &ours,
			      const std::vector<std::string> &want, bool tunnel_link);

#endif
