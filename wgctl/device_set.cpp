/*
 * Applying a device tree to a WireGuard interface with WG_CMD_SET_DEVICE.
 *
 * A tree may not fit into one netlink message.  Messages are filled greedily
 * and cut at a peer or at an allowed IP; two cursors say where the next
 * message resumes.  A peer cut inside its allowed IPs is continued by naming
 * its public key again, so the kernel appends the rest to the same peer.
 */
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <cerrno>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

/* Every attribute goes in through libmnl's general put (or its checked
 * form) with the record field's own size, not its typed puts: each of those
 * is one more import, about 60 bytes of a router's flash.  The fields have
 * the widths the kernel's policy takes. */
static_assert(sizeof(wg_device_rec::listen_port) == 2 && sizeof(wg_device_rec::fwmark) == 4 &&
	      sizeof(wg_peer_rec::keepalive_interval) == 2 && sizeof(wg_allowed_ip_rec::family) == 2 &&
	      sizeof(wg_allowed_ip_rec::cidr) == 1);

namespace {

struct set_cursor {
	const wg_peer_rec *peer;             /* null: nothing (more) to send */
	const wg_allowed_ip_rec *allowed_ip; /* null: the peer is not started yet */
};

/* Whether the message stopped because the budget ran out. */
enum class fill_result { complete, full };

struct set_message {
	struct nlmsghdr *nlh;
	size_t budget;
};

/* Unbounded: the first message always has room for the device's own values. */
void put_device_attrs(struct nlmsghdr *nlh, const wg_device_rec *dev)
{
	if (dev->flags & DEV_HAS_PRIVATE_KEY)
		mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, sizeof dev->private_key, dev->private_key);
	if (dev->flags & DEV_HAS_LISTEN_PORT)
		mnl_attr_put(nlh, WGDEVICE_A_LISTEN_PORT, sizeof dev->listen_port, &dev->listen_port);
	if (dev->flags & DEV_HAS_FWMARK)
		mnl_attr_put(nlh, WGDEVICE_A_FWMARK, sizeof dev->fwmark, &dev->fwmark);
	if (dev->flags & DEV_REPLACE_PEERS) {
		const uint32_t flags = WGDEVICE_F_REPLACE_PEERS;
		mnl_attr_put(nlh, WGDEVICE_A_FLAGS, sizeof flags, &flags);
	}
}

/* Only the two families the kernel knows carry an address; anything else
 * counts as "no endpoint". */
size_t endpoint_len(const wg_endpoint_rec *endpoint)
{
	switch (endpoint->addr.sa_family) {
	case AF_INET:
		return sizeof endpoint->addr4;
	case AF_INET6:
		return sizeof endpoint->addr6;
	default:
		return 0;
	}
}

size_t allowed_ip_addr_len(const wg_allowed_ip_rec *ip)
{
	switch (ip->family) {
	case AF_INET:
		return sizeof ip->ip4;
	case AF_INET6:
		return sizeof ip->ip6;
	default:
		return 0;
	}
}

/* The remove and update-only flags go into every message that carries part
 * of the peer: a continuation without update-only would create a peer that
 * the first message left out. */
uint32_t per_message_flags(const wg_peer_rec *peer)
{
	uint32_t flags = (peer->flags & PEER_REMOVE_ME) ? WGPEER_F_REMOVE_ME : 0;
	if (peer->flags & PEER_UPDATE_ONLY)
		flags |= WGPEER_F_UPDATE_ONLY;
	return flags;
}

/* The peer's own attributes.  A continued peer repeats only its key and the
 * per-message flags: replacing its allowed IPs again would drop the ones
 * already sent, and the other values were set by the message that started it. */
bool put_peer_attrs(const set_message *m, const wg_peer_rec *peer, bool starting)
{
	if (!mnl_attr_put_check(m->nlh, m->budget, WGPEER_A_PUBLIC_KEY, sizeof peer->public_key,
				peer->public_key))
		return false;

	uint32_t flags = per_message_flags(peer);
	if (starting) {
		if (peer->flags & PEER_REPLACE_ALLOWED_IPS)
			flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
		if ((peer->flags & PEER_HAS_PRESHARED_KEY) &&
		    !mnl_attr_put_check(m->nlh, m->budget, WGPEER_A_PRESHARED_KEY, sizeof peer->preshared_key,
					peer->preshared_key))
			return false;
		const size_t ep_len = endpoint_len(&peer->endpoint);
		if (ep_len && !mnl_attr_put_check(m->nlh, m->budget, WGPEER_A_ENDPOINT, ep_len, &peer->endpoint))
			return false;
		if ((peer->flags & PEER_HAS_KEEPALIVE) &&
		    !mnl_attr_put_check(m->nlh, m->budget, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
					sizeof peer->keepalive_interval, &peer->keepalive_interval))
			return false;
	}
	return !flags || mnl_attr_put_check(m->nlh, m->budget, WGPEER_A_FLAGS, sizeof flags, &flags);
}

bool put_allowed_ip(const set_message *m, const wg_allowed_ip_rec *ip)
{
	struct nlattr *element = mnl_attr_nest_start_check(m->nlh, m->budget, 0);
	if (!element)
		return false;
	const size_t addr_len = allowed_ip_addr_len(ip);
	if (!mnl_attr_put_check(m->nlh, m->budget, WGALLOWEDIP_A_FAMILY, sizeof ip->family, &ip->family) ||
	    (addr_len && !mnl_attr_put_check(m->nlh, m->budget, WGALLOWEDIP_A_IPADDR, addr_len, &ip->ip6)) ||
	    !mnl_attr_put_check(m->nlh, m->budget, WGALLOWEDIP_A_CIDR_MASK, sizeof ip->cidr, &ip->cidr)) {
		mnl_attr_nest_cancel(m->nlh, element);
		return false;
	}
	mnl_attr_nest_end(m->nlh, element);
	return true;
}

/* Allowed IPs of the cursor's peer from the allowed-IP cursor on.  Whatever
 * fitted stays in the message; the cursor names the first one that did not. */
fill_result put_allowed_ips(const set_message *m, set_cursor *cur)
{
	if (!cur->allowed_ip)
		cur->allowed_ip = cur->peer->first_allowed_ip;
	struct nlattr *nest = mnl_attr_nest_start_check(m->nlh, m->budget, WGPEER_A_ALLOWEDIPS);
	if (!nest)
		return fill_result::full;
	for (; cur->allowed_ip; cur->allowed_ip = cur->allowed_ip->next_allowed_ip) {
		if (!put_allowed_ip(m, cur->allowed_ip)) {
			mnl_attr_nest_end(m->nlh, nest);
			return fill_result::full;
		}
	}
	mnl_attr_nest_end(m->nlh, nest);
	return fill_result::complete;
}

/* One peer element.  A peer whose own attributes do not fit is taken out
 * again and sent whole in the next message. */
fill_result put_peer(const set_message *m, set_cursor *cur)
{
	struct nlattr *element = mnl_attr_nest_start_check(m->nlh, m->budget, 0);
	if (!element)
		return fill_result::full;
	if (!put_peer_attrs(m, cur->peer, cur->allowed_ip == nullptr)) {
		mnl_attr_nest_cancel(m->nlh, element);
		return fill_result::full;
	}
	fill_result result = fill_result::complete;
	if (cur->peer->first_allowed_ip)
		result = put_allowed_ips(m, cur);
	mnl_attr_nest_end(m->nlh, element);
	return result;
}

void put_peers(const set_message *m, set_cursor *cur)
{
	struct nlattr *peers = mnl_attr_nest_start(m->nlh, WGDEVICE_A_PEERS);
	for (; cur->peer; cur->peer = cur->peer->next_peer) {
		if (put_peer(m, cur) == fill_result::full)
			break;
	}
	mnl_attr_nest_end(m->nlh, peers);
}

/* Builds the next message from the cursors and advances them past what it holds. */
struct nlmsghdr *build_set_message(struct genl_conn *conn, const wg_device_rec *dev, set_cursor *cur)
{
	const set_message m = {genl_msg_prepare(conn, WG_CMD_SET_DEVICE, NLM_F_REQUEST | NLM_F_ACK),
			       wgctl_buffer_size()};
	mnl_attr_put_strz(m.nlh, WGDEVICE_A_IFNAME, dev->name);
	if (!cur->peer) {
		put_device_attrs(m.nlh, dev);
		cur->peer = dev->first_peer;
	}
	if (cur->peer)
		put_peers(&m, cur);
	return m.nlh;
}

/* 0 or -errno. */
int send_device(struct genl_conn *conn, const wg_device_rec *dev)
{
	set_cursor cur = {nullptr, nullptr};
	do {
		struct nlmsghdr *nlh = build_set_message(conn, dev, &cur);
		int result = genl_conn_send(conn, nlh);
		/* Only the acknowledgement is awaited; the next message is built
		 * after it, since building overwrites the buffer it arrives in. */
		if (!result)
			result = genl_conn_recv_run(conn, nullptr, nullptr);
		if (result)
			return result;
	} while (cur.peer);
	return 0;
}

/* 0 or -errno. */
int set_device(wg_device_rec *dev)
{
	if (!dev)
		return -EINVAL;
	const int refused = wgctl_name_check(dev->name);
	if (refused)
		return refused;
	struct genl_conn *conn;
	int result = genl_conn_open(&conn, WG_GENL_NAME, WG_GENL_VERSION);
	if (result)
		return result;
	result = send_device(conn, dev);
	genl_conn_close(conn);
	return result;
}

} // namespace

extern "C" WG_API int wg_set_device(wg_device_rec *dev)
{
	const int result = set_device(dev);
	errno = -result;
	return result;
}
