// What s2s-tunnel applies, read from the stored qn_s2s configuration and
// checked whole before anything touches the kernel.
#ifndef ROUTER_PROGRAMS_TUNNEL_PLAN_H
#define ROUTER_PROGRAMS_TUNNEL_PLAN_H

#include <string>
#include <vector>

#include "decimal.h"
#include "uci_store.h"
#include "wgctl_api.h"

// One address or allowed IP, in binary form.
struct ip_prefix {
	int family; // AF_INET or AF_INET6
	unsigned char addr[16];
	unsigned cidr;
};

struct tunnel_plan {
	wg_device_rec *dev = nullptr; // every record calloc'ed; release with tunnel_release_plan
	std::vector<ip_prefix> addresses;
	std::vector<ip_prefix> routes; // one per allowed IP, host bits cleared
	unsigned mtu = 1420;	       // the kernel's own default for a WireGuard link
	unsigned metric = 80;	       // what set_config stores when it is given none
};

// Reads the interface section iface of the package qn_s2s and every section
// of type peer through ctx.  On a bad or missing value it prints one line on
// standard error naming the option by its UCI path (never a secret's value)
// and returns false; pl may then hold a partial device tree, which
// tunnel_release_plan releases.
bool tunnel_read_plan(uci_context *ctx, const char *iface, tunnel_plan *pl);

// Releases the tree; wg_free_device wipes its keys.
void tunnel_release_plan(tunnel_plan *pl);

// The iproute2 batch that gives iface its addresses, MTU, link state and
// routes.  Taking the link down first drops the addresses and routes of an
// earlier run.
std::string tunnel_network_batch(const char *iface, const tunnel_plan &pl);

// The forms the stored texts may take (numbers: parse_decimal, decimal.h).
bool parse_fwmark(const char *text, uint32_t *out);
bool parse_ip_prefix(const char *text, ip_prefix *p);
bool parse_endpoint(const char *text, wg_endpoint_rec *ep);
std::string ip_prefix_text(const ip_prefix &p);

// A Linux interface name that needs no quoting: 1 to 15 of [A-Za-z0-9_.-],
// not starting with '-'.
bool valid_ifname(const char *name);

#endif
