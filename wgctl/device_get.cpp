/*
 * Reading a WireGuard interface with a WG_CMD_GET_DEVICE dump.
 *
 * Every reply message fills the same device record.  The kernel splits a
 * peer with many allowed IPs into parts that repeat its public key; the parts
 * arrive as neighbours and each is joined into the one before it as it is read.
 */
#include "secure_wipe.h"
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

namespace {

/* Reads a field that takes more than a copy of its payload: MNL_CB_OK, or
 * what a nested parse answered. */
using store_fn = int (*)(const struct nlattr *attr, void *rec);

/*
 * How one attribute type is read.  An attribute of libmnl's data type
 * `type` whose payload is exactly `len` bytes (0: the type's own rule, such
 * as "not empty" for text) lands at `offset` in the record and sets `flag` in
 * the record's flags; a field that needs more than that names its own
 * `store` instead, which knows its field.  A row with neither a length nor a
 * store is not read, and neither is an attribute the rule refuses.
 */
struct attr_policy {
	enum mnl_attr_data_type type;
	uint16_t len;
	uint16_t offset;
	uint32_t flag;
	store_fn store;
};

/* One level of the dump: its rows indexed by attribute type, and where its
 * records keep their flags. */
struct attr_level {
	const struct attr_policy *rows;
	size_t entries;
	size_t flags_offset;
};

uint8_t *field(void *rec, size_t offset)
{
	return static_cast<uint8_t *>(rec) + offset;
}

/* Whether a row takes the attribute.  For a row of a fixed length, a
 * number or a key, libmnl's rule comes down to that length, so the length
 * alone is compared; a row without one asks libmnl for its type's rule
 * (text must not be empty). */
bool row_takes(const struct attr_policy *p, const struct nlattr *attr)
{
	if (p->len)
		return mnl_attr_get_payload_len(attr) == p->len;
	return mnl_attr_validate2(attr, p->type, 0) == 0;
}

int apply_policy(const struct attr_level *level, const struct nlattr *attr, void *rec)
{
	const uint16_t type = mnl_attr_get_type(attr);
	if (type >= level->entries)
		return MNL_CB_OK;
	const struct attr_policy *p = &level->rows[type];
	if ((!p->len && !p->store) || !row_takes(p, attr))
		return MNL_CB_OK;
	if (p->store)
		return p->store(attr, rec);
	memcpy(field(rec, p->offset), mnl_attr_get_payload(attr), p->len);
	if (p->flag)
		*reinterpret_cast<uint32_t *>(field(rec, level->flags_offset)) |= p->flag;
	return MNL_CB_OK;
}

/* The kernel's text need not end inside the payload; at most 15 characters
 * of it are copied and the rest of the field is cleared. */
int store_ifname(const struct nlattr *attr, void *rec)
{
	char *name = static_cast<wg_device_rec *>(rec)->name;
	const size_t room = sizeof(wg_device_rec::name) - 1;
	const size_t avail = mnl_attr_get_payload_len(attr);
	const size_t len = strnlen(mnl_attr_get_str(attr), avail < room ? avail : room);
	memcpy(name, mnl_attr_get_str(attr), len);
	memset(name + len, 0, sizeof(wg_device_rec::name) - len);
	return MNL_CB_OK;
}

/* An all-zero key is the kernel's way of saying "none".  The test runs in
 * constant time on the copy, once per key. */
int store_preshared_key(const struct nlattr *attr, void *rec)
{
	wg_peer_rec *peer = static_cast<wg_peer_rec *>(rec);
	memcpy(peer->preshared_key, mnl_attr_get_payload(attr), sizeof peer->preshared_key);
	if (!wg_key_is_zero(peer->preshared_key))
		peer->flags |= PEER_HAS_PRESHARED_KEY;
	return MNL_CB_OK;
}

/* Only an AF_INET address of 16 bytes or an AF_INET6 one of 28 is taken;
 * anything else is skipped. */
int store_endpoint(const struct nlattr *attr, void *rec)
{
	wg_endpoint_rec *ep = &static_cast<wg_peer_rec *>(rec)->endpoint;
	const size_t len = mnl_attr_get_payload_len(attr);
	sa_family_t family;
	if (len < sizeof(struct sockaddr))
		return MNL_CB_OK;
	memcpy(&family, mnl_attr_get_payload(attr), sizeof family);
	if ((family == AF_INET && len == sizeof ep->addr4) || (family == AF_INET6 && len == sizeof ep->addr6))
		memcpy(ep, mnl_attr_get_payload(attr), len);
	return MNL_CB_OK;
}

/* 4 bytes land in ip4 and 16 in ip6, whatever the family says; the family
 * alone decides later which one is read.  Other lengths are skipped. */
int store_ip_addr(const struct nlattr *attr, void *rec)
{
	wg_allowed_ip_rec *ip = static_cast<wg_allowed_ip_rec *>(rec);
	const size_t len = mnl_attr_get_payload_len(attr);
	if (len == sizeof ip->ip4 || len == sizeof ip->ip6)
		memcpy(&ip->ip6, mnl_attr_get_payload(attr), len);
	return MNL_CB_OK;
}

int peer_list_cb(const struct nlattr *attr, void *data);
int allowed_ip_list_cb(const struct nlattr *attr, void *data);

int store_peers(const struct nlattr *attr, void *rec)
{
	return mnl_attr_parse_nested(attr, peer_list_cb, rec);
}

int store_allowed_ips(const struct nlattr *attr, void *rec)
{
	return mnl_attr_parse_nested(attr, allowed_ip_list_cb, rec);
}

/* The rows, indexed by attribute type.  The flags attributes (which only the
 * kernel takes) are not read; types past the end of a table are skipped. */
#define DEV_AT(f) static_cast<uint16_t>(offsetof(wg_device_rec, f))
#define PEER_AT(f) static_cast<uint16_t>(offsetof(wg_peer_rec, f))
#define IP_AT(f) static_cast<uint16_t>(offsetof(wg_allowed_ip_rec, f))
constexpr uint16_t key_len = sizeof(wg_key_bytes);

const struct attr_policy device_rows[] = {
	/* WGDEVICE_A_UNSPEC      */ {MNL_TYPE_UNSPEC, 0, 0, 0, nullptr},
	/* WGDEVICE_A_IFINDEX     */ {MNL_TYPE_U32, 4, DEV_AT(ifindex), 0, nullptr},
	/* WGDEVICE_A_IFNAME      */ {MNL_TYPE_STRING, 0, 0, 0, store_ifname},
	/* WGDEVICE_A_PRIVATE_KEY */ {MNL_TYPE_BINARY, key_len, DEV_AT(private_key), DEV_HAS_PRIVATE_KEY, nullptr},
	/* WGDEVICE_A_PUBLIC_KEY  */ {MNL_TYPE_BINARY, key_len, DEV_AT(public_key), DEV_HAS_PUBLIC_KEY, nullptr},
	/* WGDEVICE_A_FLAGS       */ {MNL_TYPE_UNSPEC, 0, 0, 0, nullptr},
	/* WGDEVICE_A_LISTEN_PORT */ {MNL_TYPE_U16, 2, DEV_AT(listen_port), 0, nullptr},
	/* WGDEVICE_A_FWMARK      */ {MNL_TYPE_U32, 4, DEV_AT(fwmark), 0, nullptr},
	/* WGDEVICE_A_PEERS       */ {MNL_TYPE_UNSPEC, 0, 0, 0, store_peers},
};
static_assert(sizeof device_rows / sizeof device_rows[0] == WGDEVICE_A_PEERS + 1);

const struct attr_policy peer_rows[] = {
	/* WGPEER_A_UNSPEC         */ {MNL_TYPE_UNSPEC, 0, 0, 0, nullptr},
	/* WGPEER_A_PUBLIC_KEY     */ {MNL_TYPE_BINARY, key_len, PEER_AT(public_key), PEER_HAS_PUBLIC_KEY, nullptr},
	/* WGPEER_A_PRESHARED_KEY  */ {MNL_TYPE_BINARY, key_len, 0, 0, store_preshared_key},
	/* WGPEER_A_FLAGS          */ {MNL_TYPE_UNSPEC, 0, 0, 0, nullptr},
	/* WGPEER_A_ENDPOINT       */ {MNL_TYPE_BINARY, 0, 0, 0, store_endpoint},
	/* ..._KEEPALIVE_INTERVAL  */ {MNL_TYPE_U16, 2, PEER_AT(keepalive_interval), 0, nullptr},
	/* WGPEER_A_LAST_HANDSHAKE */ {MNL_TYPE_BINARY, sizeof(wg_timespec64), PEER_AT(last_handshake_time), 0, nullptr},
	/* WGPEER_A_RX_BYTES       */ {MNL_TYPE_U64, 8, PEER_AT(rx_bytes), 0, nullptr},
	/* WGPEER_A_TX_BYTES       */ {MNL_TYPE_U64, 8, PEER_AT(tx_bytes), 0, nullptr},
	/* WGPEER_A_ALLOWEDIPS     */ {MNL_TYPE_UNSPEC, 0, 0, 0, store_allowed_ips},
};
static_assert(sizeof peer_rows / sizeof peer_rows[0] == WGPEER_A_ALLOWEDIPS + 1);

const struct attr_policy allowed_ip_rows[] = {
	/* WGALLOWEDIP_A_UNSPEC    */ {MNL_TYPE_UNSPEC, 0, 0, 0, nullptr},
	/* WGALLOWEDIP_A_FAMILY    */ {MNL_TYPE_U16, 2, IP_AT(family), 0, nullptr},
	/* WGALLOWEDIP_A_IPADDR    */ {MNL_TYPE_BINARY, 0, 0, 0, store_ip_addr},
	/* WGALLOWEDIP_A_CIDR_MASK */ {MNL_TYPE_U8, 1, IP_AT(cidr), 0, nullptr},
};
static_assert(sizeof allowed_ip_rows / sizeof allowed_ip_rows[0] == WGALLOWEDIP_A_CIDR_MASK + 1);
#undef DEV_AT
#undef PEER_AT
#undef IP_AT

const struct attr_level device_level = {device_rows, sizeof device_rows / sizeof device_rows[0],
					offsetof(wg_device_rec, flags)};
const struct attr_level peer_level = {peer_rows, sizeof peer_rows / sizeof peer_rows[0],
				      offsetof(wg_peer_rec, flags)};
/* An allowed IP has no flags, and no row of it sets one. */
const struct attr_level allowed_ip_level = {allowed_ip_rows, sizeof allowed_ip_rows / sizeof allowed_ip_rows[0], 0};

int device_attr_cb(const struct nlattr *attr, void *data)
{
	return apply_policy(&device_level, attr, data);
}

int peer_attr_cb(const struct nlattr *attr, void *data)
{
	return apply_policy(&peer_level, attr, data);
}

int allowed_ip_attr_cb(const struct nlattr *attr, void *data)
{
	return apply_policy(&allowed_ip_level, attr, data);
}

/* Records are linked in before they are filled, so that a failure half-way
 * leaves them reachable for wg_free_device. */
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

/* Moves the allowed IPs of `from` behind those of `to`. */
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

/* The kernel sends the parts of a split peer one after the other, so a part
 * that repeats its predecessor's key is joined into it as soon as it is
 * read, while both are still at hand; only neighbours are compared. */
void join_split_part(wg_device_rec *dev, wg_peer_rec *prev, wg_peer_rec *part)
{
	if (!prev || memcmp(prev->public_key, part->public_key, sizeof prev->public_key) != 0)
		return;
	take_allowed_ips(prev, part);
	prev->next_peer = nullptr;
	dev->last_peer = prev;
	secure_wipe(part, sizeof *part); /* it may hold a preshared key */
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
	/* The key is the peer's identity: without it nothing else can be trusted. */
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

	/* No store of an allowed IP fails, so neither can this walk; it is
	 * checked all the same, as the other levels are. */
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

/* One dump over an open connection into `dev`: 0 or -errno. */
int read_device(struct genl_conn *conn, wg_device_rec *dev, const char *device_name)
{
	struct nlmsghdr *nlh = genl_msg_prepare(conn, WG_CMD_GET_DEVICE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	/* The name is the caller's text of any length; it must not run over the buffer. */
	if (!mnl_attr_put_strz_check(nlh, wgctl_buffer_size(), WGDEVICE_A_IFNAME, device_name))
		return -ENAMETOOLONG;
	int result = genl_conn_send(conn, nlh);
	if (!result)
		result = genl_conn_recv_run(conn, device_msg_cb, dev);
	return result;
}

/* One attempt with a new record and a new connection: 0 or -errno.  An
 * interrupted attempt comes back as -EINTR; a failed open never does, since
 * nothing was read that a new attempt would get right. */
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

/* Reads of an interface that keeps changing under them: each is started
 * again from scratch, and after this many in a row the caller hears of it
 * rather than waiting as long as the writer goes on. */
constexpr int get_attempts = 10;

/* Up to get_attempts reads: 0, -EAGAIN when every one was interrupted, or
 * the first other failure. */
int get_device(wg_device_rec **dev, const char *device_name)
{
	for (int attempt = 0; attempt < get_attempts; ++attempt) {
		bool opened;
		const int result = get_attempt(dev, device_name, &opened);
		/* The configuration changed during the dump (or a signal cut a
		 * call short): what was read may mix two states. */
		if (result != -EINTR || !opened)
			return result;
	}
	return -EAGAIN;
}

} // namespace

extern "C" WG_API int wg_get_device(wg_device_rec **dev, const char *device_name)
{
	int result = -EINVAL;
	if (dev)
		*dev = nullptr;
	if (dev && device_name)
		result = get_device(dev, device_name);
	errno = -result;
	return result;
}
