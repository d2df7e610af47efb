/*
 * set_config: applies a whole tunnel configuration in one request.  The old
 * peers and interface options are dropped and the request's written in their
 * place, all in the handle until the one commit of the tunnel's package, so a
 * refused request leaves the stored tunnel as it was.
 */
#include <arpa/inet.h>
#include <cstring>

#include "method_frame.h"
#include "methods_internal.h"
#include "store_lock.h"
#include "methods.h"
#include "qn_utils.h"
#include "qnuci.h"
#include "store_layout.h"
#include "tunnel_store.h"

namespace {

constexpr char connect_command[] = "sleep 2; ubus call mqtt connnect";

/* Interface options that each configuration replaces: deleted, then set from
 * the request when it gives them (or to the fallback). */
struct iface_option {
	const char *member;
	const char *path;
	const char *fallback;
};

constexpr iface_option iface_options[] = {
	{ "mtu", tunnel_mtu, nullptr },
	{ "metric", tunnel_metric, "80" },
	{ "fwmark", tunnel_fwmark, nullptr },
	{ "listen_port", tunnel_listen_port, nullptr },
};

/* Peer options in the order they are written, each stored under the name of
 * the request's member.  An endpoint makes this router the side that
 * connects: it gets a default keep-alive, which a given one then replaces. */
struct peer_option {
	const char *name;
	bool connects;
};

constexpr peer_option peer_options[] = {
	{ "public_key", false },
	{ "endpoint", true },
	{ "keepalive", false },
	{ "preshared_key", false },
};

constexpr char default_keepalive[] = "25";

/* The most peers one request may bring.  The daemon holds the parsed
 * request (about 1.2 KB a peer) and the store the stored peers and the new
 * ones (about 2 KB a peer at the most); this many keep both within a few
 * megabytes, which a router with 64 MB can spare, and is far beyond any
 * site-to-site mesh a router serves. */
constexpr size_t max_peers = 1000;

/* The most entries of the interface's address list and the peers' allowed
 * IPs together.  Each is a line of the package file, written to flash at
 * every set_config (4096 lines are about 150 KB), and a route and an
 * allowed IP that `s2s-tunnel up` sets; the allowed IPs go in a few dozen
 * netlink messages and the routes in one each, well within a second; and
 * this many are four prefixes for each of the most peers. */
constexpr size_t max_prefixes = 4096;

/* The entries of the request's address and allowed_ips arrays, of any type;
 * counted only once the peers are within their limit, so the count is
 * bounded too. */
size_t prefix_count(json_t *request)
{
	size_t count = 0;
	for (size_t n = 0; n < prefix_list_count(request); n++)
		count += json_array_size(prefix_list(request, n));
	return count;
}

void delete_interface_options(uci_context *ctx)
{
	for (const iface_option &o : iface_options)
		qnuci_delete(ctx, o.path);
	qnuci_delete(ctx, tunnel_address);
}

void write_interface_options(uci_context *ctx, json_t *iface)
{
	qnuci_set(ctx, tunnel_interface, tunnel_interface_type);
	/* A stored key stays unless the request brings one.  An empty text
	 * is no key: it counts as not given, here as for every option, since
	 * the store can keep no empty option ('' removes it). */
	if (const char *key = member_value(iface, "private_key"))
		qnuci_set(ctx, tunnel_private_key, key);
	for (const iface_option &o : iface_options) {
		const char *value = member_value(iface, o.member);
		if (!value)
			value = o.fallback;
		if (value)
			qnuci_set(ctx, o.path, value);
	}
}

/* Elements that are not strings are skipped; so is a value that is no array. */
void write_address_list(uci_context *ctx, json_t *addresses)
{
	size_t i;
	json_t *element;
	json_array_foreach(addresses, i, element) {
		if (const char *a = json_string_value(element))
			qnuci_add_list(ctx, tunnel_address, a);
	}
}

/* Points ptr at option name of its peer section and stores value there
 * with store: uci_set for an option, uci_add_list for a list entry. */
void write_peer_value(uci_context *ctx, uci_ptr *ptr, const char *name, const char *value,
		      int (*store)(uci_context *, uci_ptr *))
{
	ptr->o = nullptr;
	ptr->option = name;
	ptr->value = value;
	store(ctx, ptr);
}

/* What writing the peers came to: the role they give the router, or a
 * section the store would not add. */
enum class peers_written { server, client, failed };

/* Adds one anonymous peer section of package for the element, which need
 * not be an object. */
peers_written write_peer(uci_context *ctx, uci_package *package, json_t *peer)
{
	uci_ptr ptr = {};
	ptr.p = package;
	if (uci_add_section(ctx, ptr.p, peer_type, &ptr.s) != UCI_OK || !ptr.s)
		return peers_written::failed;

	bool connects = false;
	for (const peer_option &o : peer_options) {
		const char *value = member_value(peer, o.name);
		if (!value)
			continue;
		write_peer_value(ctx, &ptr, o.name, value, uci_set);
		if (o.connects) {
			write_peer_value(ctx, &ptr, "keepalive", default_keepalive, uci_set);
			connects = true;
		}
	}

	json_t *allowed = json_object_get(peer, "allowed_ips");
	size_t i;
	json_t *element;
	json_array_foreach(allowed, i, element) {
		if (const char *a = json_string_value(element))
			write_peer_value(ctx, &ptr, "allowed_ips", a, uci_add_list);
	}
	return connects ? peers_written::client : peers_written::server;
}

/* Client as soon as one peer names an endpoint; failed at the first peer
 * whose section could not be added, since a tunnel missing a peer must not
 * be stored. */
peers_written write_peers(uci_context *ctx, uci_package *package, json_t *peers)
{
	peers_written role = peers_written::server;
	size_t i;
	json_t *peer;
	json_array_foreach(peers, i, peer) {
		peers_written one = write_peer(ctx, package, peer);
		if (one == peers_written::failed)
			return one;
		if (one == peers_written::client)
			role = one;
	}
	return role;
}

/* Returns whether the role was stored, or has no place to go: a router
 * without the cloud settings' package has no cloud-service client to tell
 * the role to, and its tunnel works all the same. */
bool write_role(uci_context *ctx, bool client)
{
	if (!check_file_is_exist(cloud_package_file))
		return true;
	qnuci_set(ctx, cloud_section, cloud_section_type);
	qnuci_set(ctx, cloud_name, "s2s");
	qnuci_set(ctx, cloud_role, client ? "client" : "server");
	return commit_and_sync(ctx, cloud_package);
}

/* Writes the canonical text of a parsed address into buf, of size bytes
 * (INET6_ADDRSTRLEN holds any), so the network gets one form whatever the
 * request wrote.  Returns false for text that is no address, an address
 * no LAN can carry, or one that clashes with the request's tunnel or
 * another interface of the router; buf stays empty for a family we do not
 * know. */
bool canonical_lan_address(const char *text, json_t *request, char *buf, size_t size)
{
	qn_ip_addr addr;
	memset(&addr, 0, sizeof addr);
	if (ip_addr_str_to_bin(text, &addr) != 0 || lan_address_unusable(&addr) ||
	    lan_address_clashes(&addr, request))
		return false;
	if (addr.family == QN_FAMILY_IPV6)
		inet_ntop(AF_INET6, addr.addr, buf, (socklen_t)size);
	else if (addr.family == QN_FAMILY_IPV4)
		inet_ntop(AF_INET, addr.addr, buf, (socklen_t)size);
	return true;
}

int apply_config(json_t *request, json_t *response)
{
	if (is_rce_risk(request))
		return method_fail_msg_first(response, err_unsafe, nullptr);
	if (!check_file_is_exist(tunnel_package_file))
		return method_fail(response, err_missing_file, nullptr);
	/* Before the store is opened: a refused request costs the router
	 * nothing more than the daemon's parse of it. */
	if (json_array_size(json_object_get(request, "peer")) > max_peers || prefix_count(request) > max_prefixes)
		return method_fail(response, err_invalid, nullptr);
	uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);
	uci_package *package = load_tunnel_package(ctx);
	if (!package)
		return method_fail(response, err_no_store, ctx);

	delete_peer_sections(ctx);
	delete_interface_options(ctx);

	json_t *iface = json_object_get(request, "interface");
	if (!iface)
		return method_fail(response, err_invalid, ctx);
	write_interface_options(ctx, iface);

	json_t *addresses = json_object_get(iface, "address");
	if (!addresses)
		return method_fail(response, err_invalid, ctx);
	write_address_list(ctx, addresses);

	json_t *peers = json_object_get(request, "peer");
	if (!peers)
		return method_fail(response, err_invalid, ctx);
	peers_written role = write_peers(ctx, package, peers);
	if (role == peers_written::failed)
		return method_fail(response, err_no_store, ctx);
	bool client = role == peers_written::client;

	/* A tunnel that was not stored must not be restarted, declared or
	 * announced: the service would come up on the old configuration. */
	if (!make_tunnel_file_private() || !commit_and_sync(ctx, tunnel_package))
		return method_fail(response, err_no_store, ctx);

	/* A missing service script leaves its 35 in the response and the rest
	 * goes on; a switch the store refused stops the call here, with the
	 * tunnel stored but the role and the LAN as they were. */
	if (json_is_true(json_object_get(request, "restart"))) {
		int started = switch_on_locked(response);
		if (started != 0 && started != err_missing_file)
			return method_fail(response, started, ctx);
	}

	/* The tunnel's commit stands, and a restart asked for is on its way;
	 * but without the role stored the cloud-service client is not told of
	 * a change, nor is the LAN moved. */
	if (!write_role(ctx, client))
		return method_fail(response, err_no_store, ctx);

	/* A lan_ip of another type counts as not given, like any optional text. */
	char lan_address[INET6_ADDRSTRLEN] = {};
	const char *lan_text = member_text(request, "lan_ip");
	if (lan_text && *lan_text && !canonical_lan_address(lan_text, request, lan_address, sizeof lan_address))
		return method_fail_msg_first(response, err_invalid, ctx);

	if (lan_address[0]) {
		set_lan_ip_locked(lan_address);
		fork_exec(connect_command);
	} else {
		fork_exec(notify_command);
	}
	qnuci_free(ctx);
	return 0;
}

} // namespace

/* The LAN's packages too, for a request that moves the LAN address. */
constexpr const char *config_packages[] = { tunnel_package, cloud_package, network_package, dhcp_package };

S2S_METHOD int set_config(json_t *request, json_t *response)
{
	return run_locked(apply_config, request, response, config_packages);
}
