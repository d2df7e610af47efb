/*
 * What s2s-tunnel applies, read from the stored qn_s2s configuration and
 * checked whole before anything touches the kernel.
 */
#ifndef ROUTER_PROGRAMS_TUNNEL_PLAN_H
#define ROUTER_PROGRAMS_TUNNEL_PLAN_H

#include <string>
#include <vector>

#include "decimal.h"
#include "device_tree.h"
#include "qnuci.h"
#include "uci_records.h"
#include "wgctl_api.h"

/* One address or allowed IP, in binary form. */
struct ip_prefix {
	int family; /* AF_INET or AF_INET6 */
	unsigned char addr[16];
	unsigned cidr;
};

struct tunnel_plan {
	wg_device_rec *dev = nullptr; /* every record calloc'ed; release with tunnel_release_plan */
	/* For each peer in the tree's order, every usable address its stored
	 * endpoint gave (a host name may have several); the tree's endpoint is
	 * the first, or none when there is none yet. */
	std::vector<std::vector<wg_endpoint_rec>> endpoint_choices;
	/* For each peer, the host name its endpoint is stored by, or "" for an
	 * address (or no endpoint): a name's answer that the routes rule out
	 * costs only that peer its endpoint, an address stored so is refused. */
	std::vector<std::string> endpoint_hosts;
	std::vector<ip_prefix> addresses;
	unsigned mtu = 1420;	       /* the kernel's own default for a WireGuard link */
	unsigned metric = 80;	       /* what set_config stores when it is given none */
};

/* Reads the interface section iface of the package qn_s2s and every section
 * of type peer through ctx.  On a bad or missing value it prints one line on
 * standard error naming the option by its UCI path (never a secret's value)
 * and returns false.  A peer whose host name does not resolve (yet), or
 * answers with no address a tunnel may send to, is no bad value: it goes
 * into the tree without an endpoint, with one line on standard error, and
 * s2s-watch sets the endpoint once the name answers.  On a bad value it
 * returns false; pl may then hold a partial device tree, which
 * tunnel_release_plan releases. */
bool tunnel_read_plan(uci_context *ctx, const char *iface, tunnel_plan *pl);

/* Releases the tree; wg_free_device wipes its keys. */
void tunnel_release_plan(tunnel_plan *pl);

/* The forms the stored texts may take (numbers: parse_decimal, decimal.h). */
bool parse_fwmark(const char *text, uint32_t *out);
bool parse_ip_prefix(const char *text, ip_prefix *p);
enum endpoint_result { endpoint_ok, endpoint_bad_form, endpoint_unresolved };
/* host_out gets the host part once the form is right; gai_error the
 * resolver's code (0 when it answered without a usable address). */
endpoint_result parse_endpoint(const char *text, wg_endpoint_rec *ep, std::string *host_out = nullptr,
			       int *gai_error = nullptr);
/* Every IPv4 and IPv6 address of the endpoint, in the resolver's order,
 * each once.  A host name has the form of one ([A-Za-z0-9._-], at most 253
 * characters); anything else is a bad form, not a name to ask about. */
endpoint_result parse_endpoint_all(const char *text, std::vector<wg_endpoint_rec> *out,
				   std::string *host_out = nullptr, int *gai_error = nullptr);
/* Whether the text names its host by an address rather than by a name. */
bool endpoint_is_literal(const char *text);
/* Whether text has an endpoint's form (HOST:PORT or [IPV6]:PORT, a port 1
 * to 65535), without resolving anything. */
bool endpoint_form_ok(const char *text);

/* Why no tunnel may send to ep whatever the routes say, or nullptr: the
 * unspecified address, a loopback address, or one of own (the router's
 * own addresses, from router_addresses). */
const char *endpoint_refusal(const wg_endpoint_rec &ep, const std::vector<ip_prefix> &own);
/* The addresses of every link of this router (cidr: the full length). */
std::vector<ip_prefix> router_addresses();
bool same_endpoint(const wg_endpoint_rec &a, const wg_endpoint_rec &b);
std::string ip_prefix_text(const ip_prefix &p);
/* The network of a prefix: a route names no host bits. */
ip_prefix network_of(const ip_prefix &p);
/* Whether the address (4 or 16 bytes of the family) lies in the prefix. */
bool prefix_holds(const ip_prefix &p, int family, const unsigned char *addr);

/* The UCI path of a peer's option: "qn_s2s.@peer[INDEX].OPTION". */
std::string peer_path(int index, const char *option);

/* Two keys compared without a branch on their bytes. */
bool keys_equal(const wg_key_bytes a, const wg_key_bytes b);

/* A Linux interface name that needs no quoting: 1 to 15 of [A-Za-z0-9_.-],
 * not starting with '-'. */
bool valid_ifname(const char *name);

#endif
