// Reading a WireGuard interface with a WG_CMD_GET_DEVICE dump.
//
// Every reply message fills the same device record.  The kernel splits a
// peer with many allowed IPs into parts that repeat its public key; the parts
// arrive as neighbours and each is joined into the one before it as it is read.
#include "secure_wipe.h"
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

namespace {

// An attribute's type, payload and payload length, as libmnl's
// mnl_attr_get_type, _get_payload and _get_payload_len compute them from the
// kernel's layout.  A read visits some twenty attributes a peer, and as calls
// into the shared library these reads alone cost more than a third of
// libmnl's whole walk of the dump (see bench_wgctl); so they are taken here.
// Whether a length is acceptable is libmnl's judgement (attr_accepted).
uint16_t attr_type(const struct nlattr *attr) { return attr->nla_type & NLA_TYPE_MASK; }
const uint8_t *attr_payload(const struct nlattr *attr)
{
	return reinterpret_cast<const uint8_t *>(attr) + MNL_ATTR_HDRLEN;
}
// libmnl's walk hands over only attributes whose length covers the header.
uint16_t attr_payload_len(const struct nlattr *attr) { return attr->nla_len - MNL_ATTR_HDRLEN; }

// Puts an accepted payload into the record being filled: the device, a peer
// or an allowed IP.  MNL_CB_OK, or what a nested parse answered.
using store_fn = int (*)(const struct nlattr *attr, void *rec);

// How one attribute type is read, as the kernel declares it in its policy:
// libmnl's data type with an exact length (0: the type's own rule, such as
// "not empty" for text), or with `minimum` a shortest length that the store
// narrows down.  A type with no store is skipped, as is any attribute the
// rule refuses.
struct attr_policy {
	enum mnl_attr_data_type type;
	uint16_t len;
	bool minimum;
	store_fn store;
};

bool attr_accepted(const struct attr_policy *policy, const struct nlattr *attr)
{
	if (policy->minimum)
		return attr_payload_len(attr) >= policy->len;
	return mnl_attr_validate2(attr, policy->type, policy->len) == 0;
}

// The policy of `type` in a table indexed by type, or null past its end or
// for a type this reader leaves alone.
const struct attr_policy *policy_of(const struct attr_policy *table, size_t entries, uint16_t type)
{
	if (type >= entries || !table[type].store)
		return nullptr;
	return &table[type];
}

int apply_policy(const struct attr_policy *table, size_t entries, const struct nlattr *attr, void *rec)
{
	const struct attr_policy *policy = policy_of(table, entries, attr_type(attr));
	if (!policy || !attr_accepted(policy, attr))
		return MNL_CB_OK;
	return policy->store(attr, rec);
}

wg_device_rec *as_device(void *rec) { return static_cast<wg_device_rec *>(rec); }
wg_peer_rec *as_peer(void *rec) { return static_cast<wg_peer_rec *>(rec); }
wg_allowed_ip_rec *as_allowed_ip(void *rec) { return static_cast<wg_allowed_ip_rec *>(rec); }

// A payload whose length the policy has already checked into its field.
void copy_fixed(void *field, size_t len, const struct nlattr *attr)
{
	memcpy(field, attr_payload(attr), len);
}

void copy_key(wg_key_bytes dst, const struct nlattr *attr)
{
	copy_fixed(dst, sizeof(wg_key_bytes), attr);
}

// ---- the device's attributes ----

int store_ifindex(const struct nlattr *attr, void *rec)
{
	copy_fixed(&as_device(rec)->ifindex, sizeof as_device(rec)->ifindex, attr);
	return MNL_CB_OK;
}

// The kernel's text need not end inside the payload; copy at most 15
// characters of it and clear the rest of the field.
int store_ifname(const struct nlattr *attr, void *rec)
{
	char *name = as_device(rec)->name;
	const size_t room = sizeof as_device(rec)->name - 1;
	const size_t avail = attr_payload_len(attr);
	const char *text = reinterpret_cast<const char *>(attr_payload(attr));
	const size_t len = strnlen(text, avail < room ? avail : room);
	memcpy(name, text, len);
	memset(name + len, 0, sizeof as_device(rec)->name - len);
	return MNL_CB_OK;
}

int store_private_key(const struct nlattr *attr, void *rec)
{
	copy_key(as_device(rec)->private_key, attr);
	as_device(rec)->flags |= DEV_HAS_PRIVATE_KEY;
	return MNL_CB_OK;
}

int store_device_public_key(const struct nlattr *attr, void *rec)
{
	copy_key(as_device(rec)->public_key, attr);
	as_device(rec)->flags |= DEV_HAS_PUBLIC_KEY;
	return MNL_CB_OK;
}

int store_listen_port(const struct nlattr *attr, void *rec)
{
	copy_fixed(&as_device(rec)->listen_port, sizeof as_device(rec)->listen_port, attr);
	return MNL_CB_OK;
}

int store_fwmark(const struct nlattr *attr, void *rec)
{
	copy_fixed(&as_device(rec)->fwmark, sizeof as_device(rec)->fwmark, attr);
	return MNL_CB_OK;
}

int peer_list_cb(const struct nlattr *attr, void *data);

int store_peers(const struct nlattr *attr, void *rec)
{
	return mnl_attr_parse_nested(attr, peer_list_cb, rec);
}

// ---- a peer's attributes ----

int store_peer_public_key(const struct nlattr *attr, void *rec)
{
	copy_key(as_peer(rec)->public_key, attr);
	as_peer(rec)->flags |= PEER_HAS_PUBLIC_KEY;
	return MNL_CB_OK;
}

// An all-zero key is the kernel's way of saying "none".  The test runs in
// constant time on the copy, once per key.
int store_preshared_key(const struct nlattr *attr, void *rec)
{
	wg_peer_rec *peer = as_peer(rec);
	copy_key(peer->preshared_key, attr);
	if (!wg_key_is_zero(peer->preshared_key))
		peer->flags |= PEER_HAS_PRESHARED_KEY;
	return MNL_CB_OK;
}

// The policy lets through 16 bytes or more; only an AF_INET address of 16
// bytes or an AF_INET6 one of 28 is taken, anything else is skipped.
int store_endpoint(const struct nlattr *attr, void *rec)
{
	wg_endpoint_rec *ep = &as_peer(rec)->endpoint;
	const size_t len = attr_payload_len(attr);
	sa_family_t family;
	memcpy(&family, attr_payload(attr), sizeof family);
	if (family == AF_INET && len == sizeof ep->addr4)
		memcpy(&ep->addr4, attr_payload(attr), sizeof ep->addr4);
	else if (family == AF_INET6 && len == sizeof ep->addr6)
		memcpy(&ep->addr6, attr_payload(attr), sizeof ep->addr6);
	return MNL_CB_OK;
}

int store_keepalive(const struct nlattr *attr, void *rec)
{
	copy_fixed(&as_peer(rec)->keepalive_interval, sizeof as_peer(rec)->keepalive_interval, attr);
	return MNL_CB_OK;
}

int store_handshake_time(const struct nlattr *attr, void *rec)
{
	copy_fixed(&as_peer(rec)->last_handshake_time, sizeof as_peer(rec)->last_handshake_time, attr);
	return MNL_CB_OK;
}

int store_rx_bytes(const struct nlattr *attr, void *rec)
{
	copy_fixed(&as_peer(rec)->rx_bytes, sizeof as_peer(rec)->rx_bytes, attr);
	return MNL_CB_OK;
}

int store_tx_bytes(const struct nlattr *attr, void *rec)
{
	copy_fixed(&as_peer(rec)->tx_bytes, sizeof as_peer(rec)->tx_bytes, attr);
	return MNL_CB_OK;
}

int allowed_ip_list_cb(const struct nlattr *attr, void *data);

int store_allowed_ips(const struct nlattr *attr, void *rec)
{
	return mnl_attr_parse_nested(attr, allowed_ip_list_cb, rec);
}

// ---- an allowed IP's attributes ----

int store_ip_family(const struct nlattr *attr, void *rec)
{
	copy_fixed(&as_allowed_ip(rec)->family, sizeof as_allowed_ip(rec)->family, attr);
	return MNL_CB_OK;
}

// 4 bytes land in ip4 and 16 in ip6, whatever the family says; the family
// alone decides later which one is read.  Other lengths are skipped.
int store_ip_addr(const struct nlattr *attr, void *rec)
{
	wg_allowed_ip_rec *ip = as_allowed_ip(rec);
	const size_t len = attr_payload_len(attr);
	if (len == sizeof ip->ip4)
		copy_fixed(&ip->ip4, sizeof ip->ip4, attr);
	else if (len == sizeof ip->ip6)
		copy_fixed(&ip->ip6, sizeof ip->ip6, attr);
	return MNL_CB_OK;
}

int store_cidr(const struct nlattr *attr, void *rec)
{
	copy_fixed(&as_allowed_ip(rec)->cidr, sizeof as_allowed_ip(rec)->cidr, attr);
	return MNL_CB_OK;
}

// The policies, indexed by attribute type.  The flags (which only the
// kernel takes) and types this code does not know have no store.
constexpr uint16_t key_len = sizeof(wg_key_bytes);

const struct attr_policy device_policy[] = {
	/* WGDEVICE_A_UNSPEC      */ {MNL_TYPE_UNSPEC, 0, false, nullptr},
	/* WGDEVICE_A_IFINDEX     */ {MNL_TYPE_U32, sizeof(uint32_t), false, store_ifindex},
	/* WGDEVICE_A_IFNAME      */ {MNL_TYPE_STRING, 0, false, store_ifname},
	/* WGDEVICE_A_PRIVATE_KEY */ {MNL_TYPE_BINARY, key_len, false, store_private_key},
	/* WGDEVICE_A_PUBLIC_KEY  */ {MNL_TYPE_BINARY, key_len, false, store_device_public_key},
	/* WGDEVICE_A_FLAGS       */ {MNL_TYPE_U32, sizeof(uint32_t), false, nullptr},
	/* WGDEVICE_A_LISTEN_PORT */ {MNL_TYPE_U16, sizeof(uint16_t), false, store_listen_port},
	/* WGDEVICE_A_FWMARK      */ {MNL_TYPE_U32, sizeof(uint32_t), false, store_fwmark},
	/* WGDEVICE_A_PEERS       */ {MNL_TYPE_NESTED, 0, true, store_peers},
};
static_assert(sizeof device_policy / sizeof device_policy[0] == WGDEVICE_A_PEERS + 1);

const struct attr_policy peer_policy[] = {
	/* WGPEER_A_UNSPEC         */ {MNL_TYPE_UNSPEC, 0, false, nullptr},
	/* WGPEER_A_PUBLIC_KEY     */ {MNL_TYPE_BINARY, key_len, false, store_peer_public_key},
	/* WGPEER_A_PRESHARED_KEY  */ {MNL_TYPE_BINARY, key_len, false, store_preshared_key},
	/* WGPEER_A_FLAGS          */ {MNL_TYPE_U32, sizeof(uint32_t), false, nullptr},
	/* WGPEER_A_ENDPOINT       */ {MNL_TYPE_BINARY, sizeof(struct sockaddr), true, store_endpoint},
	/* ..._KEEPALIVE_INTERVAL  */ {MNL_TYPE_U16, sizeof(uint16_t), false, store_keepalive},
	/* WGPEER_A_LAST_HANDSHAKE */ {MNL_TYPE_BINARY, sizeof(struct wg_timespec64), false, store_handshake_time},
	/* WGPEER_A_RX_BYTES       */ {MNL_TYPE_U64, sizeof(uint64_t), false, store_rx_bytes},
	/* WGPEER_A_TX_BYTES       */ {MNL_TYPE_U64, sizeof(uint64_t), false, store_tx_bytes},
	/* WGPEER_A_ALLOWEDIPS     */ {MNL_TYPE_NESTED, 0, true, store_allowed_ips},
};
static_assert(sizeof peer_policy / sizeof peer_policy[0] == WGPEER_A_ALLOWEDIPS + 1);

const struct attr_policy allowed_ip_policy[] = {
	/* WGALLOWEDIP_A_UNSPEC    */ {MNL_TYPE_UNSPEC, 0, false, nullptr},
	/* WGALLOWEDIP_A_FAMILY    */ {MNL_TYPE_U16, sizeof(uint16_t), false, store_ip_family},
	/* WGALLOWEDIP_A_IPADDR    */ {MNL_TYPE_BINARY, sizeof(struct in_addr), true, store_ip_addr},
	/* WGALLOWEDIP_A_CIDR_MASK */ {MNL_TYPE_U8, sizeof(uint8_t), false, store_cidr},
};
static_assert(sizeof allowed_ip_policy / sizeof allowed_ip_policy[0] == WGALLOWEDIP_A_CIDR_MASK + 1);

int device_attr_cb(const struct nlattr *attr, void *data)
{
	return apply_policy(device_policy, sizeof device_policy / sizeof device_policy[0], attr, data);
}

int peer_attr_cb(const struct nlattr *attr, void *data)
{
	return apply_policy(peer_policy, sizeof peer_policy / sizeof peer_policy[0], attr, data);
}

int allowed_ip_attr_cb(const struct nlattr *attr, void *data)
{
	return apply_policy(allowed_ip_policy, sizeof allowed_ip_policy / sizeof allowed_ip_policy[0], attr, data);
}

// Records are linked in before they are filled, so that a failure half-way
// leaves them reachable for wg_free_device.
void append_peer(wg_device_rec *dev, wg_peer_rec *peer)
{
	if (!dev->first_peer)
		dev->first_peer = peer;
	else
		dev->last_peer->next_peer = peer;
	dev->last_peer = peer;
}

void append_allowed_ip(wg_peer_rec *peer, wg_allowed_ip_rec *ip)
{
	if (!peer->first_allowed_ip)
		peer->first_allowed_ip = ip;
	else
		peer->last_allowed_ip->next_allowed_ip = ip;
	peer->last_allowed_ip = ip;
}

// Moves the allowed IPs of `from` behind those of `to`.
void take_allowed_ips(wg_peer_rec *to, wg_peer_rec *from)
{
	if (!from->first_allowed_ip)
		return;
	if (!to->first_allowed_ip)
		to->first_allowed_ip = from->first_allowed_ip;
	else
		to->last_allowed_ip->next_allowed_ip = from->first_allowed_ip;
	to->last_allowed_ip = from->last_allowed_ip;
}

// The kernel sends the parts of a split peer one after the other, so a part
// that repeats its predecessor's key is joined into it as soon as it is
// read, while both are still at hand; only neighbours are compared.
void join_split_part(wg_device_rec *dev, wg_peer_rec *prev, wg_peer_rec *part)
{
	if (!prev || memcmp(prev->public_key, part->public_key, sizeof prev->public_key) != 0)
		return;
	take_allowed_ips(prev, part);
	prev->next_peer = nullptr;
	dev->last_peer = prev;
	secure_wipe(part, sizeof *part); // it may hold a preshared key
	free(part);
}

int peer_list_cb(const struct nlattr *attr, void *data)
{
	auto *peer = static_cast<wg_peer_rec *>(calloc(1, sizeof(wg_peer_rec)));
	if (!peer) {
		errno = ENOMEM;
		return MNL_CB_ERROR;
	}
	auto *dev = static_cast<wg_device_rec *>(data);
	wg_peer_rec *prev = dev->last_peer;
	append_peer(dev, peer);

	const int result = mnl_attr_parse_nested(attr, peer_attr_cb, peer);
	if (result != MNL_CB_OK)
		return result;
	// The key is the peer's identity: without it nothing else can be trusted.
	if (!(peer->flags & PEER_HAS_PUBLIC_KEY)) {
		errno = ENXIO;
		return MNL_CB_ERROR;
	}
	join_split_part(dev, prev, peer);
	return MNL_CB_OK;
}

bool allowed_ip_in_range(const wg_allowed_ip_rec *ip)
{
	switch (ip->family) {
	case AF_INET:
		return ip->cidr <= 32;
	case AF_INET6:
		return ip->cidr <= 128;
	default:
		return false;
	}
}

int allowed_ip_list_cb(const struct nlattr *attr, void *data)
{
	auto *ip = static_cast<wg_allowed_ip_rec *>(calloc(1, sizeof(wg_allowed_ip_rec)));
	if (!ip) {
		errno = ENOMEM;
		return MNL_CB_ERROR;
	}
	append_allowed_ip(static_cast<wg_peer_rec *>(data), ip);

	// No store of an allowed IP fails, so neither can this walk; it is
	// checked all the same, as the other levels are.
	const int result = mnl_attr_parse_nested(attr, allowed_ip_attr_cb, ip);
	if (result != MNL_CB_OK)
		return result;
	if (!allowed_ip_in_range(ip)) {
		errno = EAFNOSUPPORT;
		return MNL_CB_ERROR;
	}
	return MNL_CB_OK;
}

int device_msg_cb(const struct nlmsghdr *nlh, void *data)
{
	return mnl_attr_parse(nlh, sizeof(struct genlmsghdr), device_attr_cb, data);
}

// One dump over an open connection into `dev`: 0 or -errno.
int read_device(struct genl_conn *conn, wg_device_rec *dev, const char *device_name)
{
	struct nlmsghdr *nlh = genl_msg_prepare(conn, WG_CMD_GET_DEVICE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	// The name is the caller's text of any length; it must not run over the buffer.
	if (!mnl_attr_put_strz_check(nlh, wgctl_buffer_size(), WGDEVICE_A_IFNAME, device_name))
		return -ENAMETOOLONG;
	int result = genl_conn_send(conn, nlh);
	if (!result)
		result = genl_conn_recv_run(conn, device_msg_cb, dev);
	return result;
}

// One attempt with a new record and a new connection: 0 or -errno.  An
// interrupted attempt comes back as -EINTR; a failed open never does, since
// nothing was read that a new attempt would get right.
int get_attempt(wg_device_rec **dev, const char *device_name, bool *opened)
{
	*opened = false;
	*dev = static_cast<wg_device_rec *>(calloc(1, sizeof(wg_device_rec)));
	if (!*dev)
		return -ENOMEM;
	struct genl_conn *conn;
	int result = genl_conn_open(&conn, WG_GENL_NAME, WG_GENL_VERSION);
	if (!result) {
		*opened = true;
		result = read_device(conn, *dev, device_name);
		genl_conn_close(conn);
	}
	if (result) {
		wg_free_device(*dev);
		*dev = nullptr;
	}
	return result;
}

} // namespace

extern "C" WG_API int wg_get_device(wg_device_rec **dev, const char *device_name)
{
	bool opened;
	int result;
	// The configuration changed during the dump (or a signal cut a call
	// short): what was read may mix two states, so read it all again.
	do
		result = get_attempt(dev, device_name, &opened);
	while (result == -EINTR && opened);
	errno = -result;
	return result;
}
