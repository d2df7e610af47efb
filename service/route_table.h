/*
 * The kernel's view of the router's routes and a link's addresses, read over
 * rtnetlink, so that the tunnel can tell its own routes from everyone else's
 * and change only what differs.
 */
#ifndef ROUTER_PROGRAMS_ROUTE_TABLE_H
#define ROUTER_PROGRAMS_ROUTE_TABLE_H

#include <string>
#include <vector>

/* One route of the main table. */
struct route_rec {
	int family = 0;
	unsigned char dst[16] = {};
	unsigned dst_len = 0;
	bool has_gateway = false;
	unsigned char gateway[16] = {};
	std::string dev; /* "" for a route without an output link (unreachable, blackhole) */
	unsigned metric = 0;
	unsigned protocol = 0;
	unsigned tos = 0;
	unsigned type = 0; /* RTN_* */
};

/* One address of a link. */
struct addr_rec {
	int family = 0;
	unsigned char addr[16] = {};
	unsigned prefix_len = 0;
	unsigned scope = 0;
};

/* The main table's routes of both families; false (errno set) when the
 * kernel cannot be asked. */
bool read_main_routes(std::vector<route_rec> *out);

/* The addresses of the link ifindex, both families. */
bool read_link_addresses(unsigned ifindex, std::vector<addr_rec> *out);

#endif
