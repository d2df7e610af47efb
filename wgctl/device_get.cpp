/*
 * Reading a WireGuard interface with a WG_CMD_GET_DEVICE dump.
 *
 * Every reply message fills the same device record.  The kernel splits a
 * peer with many allowed IPs into parts that repeat its public key; the parts
 * arrive as neighbours and each is joined into the one before it as it is read.
 */
#include "device_tree.h"
#include "secure_wipe.h"
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

namespace {

/*
 * Each level of the dump (device, peer, allowed IP) is read through two
 * tables indexed by attribute type, which keep checking an attribute apart
 * from reading it, as the kernel's nla_parse and libubox's blobmsg_parse
 * do: the level's policy says what an attribute must look like, its
 * readers what becomes of one that does.  An attribute that fails its
 * policy, has no reader, or is of a type past the tables' end is skipped.
 */

/* The payload lengths an attribute type allows. */
struct attr_policy {
	uint16_t min_len;
	uint16_t max_len;
};

/* The kernel's attribute types (its struct nla_policy), as many as the
 * WireGuard family uses, by the lengths they allow. */
namespace policy {
constexpr attr_policy unspec = {0, UINT16_MAX}; /* anything */
constexpr attr_policy u8 = {1, 1};
constexpr attr_policy u16 = {2, 2};
constexpr attr_policy u32 = {4, 4};
constexpr attr_policy u64 = {8, 8};
/* Text, not empty; the kernel's need not end inside the payload. */
constexpr attr_policy string = {1, UINT16_MAX};
/* Attributes of the next level, which its own walk checks; a nest too
 * short to hold one is simply empty. */
constexpr attr_policy nested = {0, UINT16_MAX};
constexpr attr_policy exact_len(size_t len)
{
	return {static_cast<uint16_t>(len), static_cast<uint16_t>(len)};
}
constexpr attr_policy min_len(size_t len)
{
	return {static_cast<uint16_t>(len), UINT16_MAX};
}
} // namespace policy

/* Reads an attribute whose value takes more than a copy: MNL_CB_OK, or
 * what a nested walk answered. */
using attr_read_fn = int (*)(const struct nlattr *attr, void *rec);

/* What becomes of a checked attribute: its payload copied whole into the
 * record's field at `offset`, of `size` bytes, and `flag` then set in the
 * record's flags (0: none); or the attribute handed to `read`.  Written
 * with the constructors below, so that each row says which. */
struct attr_reader {
	attr_read_fn read;
	uint16_t offset;
	uint16_t size;
	uint32_t flag;
};

namespace reader {
constexpr attr_reader none = {nullptr, 0, 0, 0};
constexpr attr_reader copy(size_t offset, size_t size, uint32_t flag = 0)
{
	return {nullptr, static_cast<uint16_t>(offset), static_cast<uint16_t>(size), flag};
}
constexpr attr_reader call(attr_read_fn read)
{
	return {read, 0, 0, 0};
}
} // namespace reader

/* A copy must be of the one length its policy allows, or it would read
 * past the payload or leave part of the field as it was. */
constexpr bool copies_fit(const attr_policy *policy, const attr_reader *readers, size_t entries)
{
	for (size_t i = 0; i < entries; ++i) {
		const bool copies = !readers[i].read && readers[i].size;
		if (copies && (policy[i].min_len != readers[i].size || policy[i].max_len != readers[i].size))
			return false;
	}
	return true;
}

/* One level: its tables, and where its records keep their flags. */
struct attr_level {
	const struct attr_policy *policy;
	const struct attr_reader *readers;
	size_t entries;
	size_t flags_offset;
};

uint8_t *field(void *rec, size_t offset)
{
	return static_cast<uint8_t *>(rec) + offset;
}

bool attr_valid(const struct attr_policy *p, const struct nlattr *attr)
{
	const uint16_t len = mnl_attr_get_payload_len(attr);
	return len >= p->min_len && len <= p->max_len;
}

int read_attr(const struct attr_level *level, const struct nlattr *attr, void *rec)
{
	const uint16_t type = mnl_attr_get_type(attr);
	if (type >= level->entries || !attr_valid(&level->policy[type], attr))
		return MNL_CB_OK;
	const struct attr_reader *r = &level->readers[type];
	if (r->read)
		return r->read(attr, rec);
	if (!r->size)
		return MNL_CB_OK;
	memcpy(field(rec, r->offset), mnl_attr_get_payload(attr), r->size);
	if (r->flag)
		*reinterpret_cast<uint32_t *>(field(rec, level->flags_offset)) |= r->flag;
	return MNL_CB_OK;
}

/* ---- readers of more than a copy ---- */

/* The kernel's text need not end inside the payload; at most 15 characters
 * of it are copied and the rest of the field is cleared. */
int read_ifname(const struct nlattr *attr, void *rec)
{
	char *name = static_cast<wg_device_rec *>(rec)->name;
	const size_t room = sizeof(wg_device_rec::name) - 1;
	const size_t text_len = wgctl_attr_text_len(attr);
	const size_t len = text_len < room ? text_len : room;
	memcpy(name, mnl_attr_get_payload(attr), len);
	memset(name + len, 0, sizeof(wg_device_rec::name) - len);
	return MNL_CB_OK;
}

/* An all-zero key is the kernel's way of saying "none".  The test runs in
 * constant time on the copy, once per key. */
int read_preshared_key(const struct nlattr *attr, void *rec)
{
	wg_peer_rec *peer = static_cast<wg_peer_rec *>(rec);
	memcpy(peer->preshared_key, mnl_attr_get_payload(attr), sizeof peer->preshared_key);
	if (!wg_key_is_zero(peer->preshared_key))
		peer->flags |= PEER_HAS_PRESHARED_KEY;
	return MNL_CB_OK;
}

/* Only an AF_INET address of 16 bytes or an AF_INET6 one of 28 is taken;
 * anything else is skipped.  The policy has made sure the family is there
 * to read. */
int read_endpoint(const struct nlattr *attr, void *rec)
{
	wg_endpoint_rec *ep = &static_cast<wg_peer_rec *>(rec)->endpoint;
	const size_t len = mnl_attr_get_payload_len(attr);
	sa_family_t family;
	memcpy(&family, mnl_attr_get_payload(attr), sizeof family);
	if ((family == AF_INET && len == sizeof ep->addr4) || (family == AF_INET6 && len == sizeof ep->addr6))
		memcpy(ep, mnl_attr_get_payload(attr), len);
	return MNL_CB_OK;
}

/* 4 bytes land in ip4 and 16 in ip6, whatever the family says; the family
 * alone decides later which one is read.  Other lengths are skipped. */
int read_ip_addr(const struct nlattr *attr, void *rec)
{
	wg_allowed_ip_rec *ip = static_cast<wg_allowed_ip_rec *>(rec);
	const size_t len = mnl_attr_get_payload_len(attr);
	if (len == sizeof ip->ip4 || len == sizeof ip->ip6)
		memcpy(&ip->ip6, mnl_attr_get_payload(attr), len);
	return MNL_CB_OK;
}

int peer_list_cb(const struct nlattr *attr, void *data);
int allowed_ip_list_cb(const struct nlattr *attr, void *data);

/* Each attribute of the nest, whatever its type, is one peer. */
int read_peers(const struct nlattr *attr, void *rec)
{
	return mnl_attr_parse_nested(attr, peer_list_cb, rec);
}

/* Each attribute of the nest, whatever its type, is one allowed IP. */
int read_allowed_ips(const struct nlattr *attr, void *rec)
{
	return mnl_attr_parse_nested(attr, allowed_ip_list_cb, rec);
}

/* ---- the tables ---- */

/* The rows of a table (<iterator>'s std::size drags in C-library locale
 * headers that not every C library has). */
template <typename T, size_t N> constexpr size_t count_of(const T (&)[N])
{
	return N;
}

#define FIELD(rec, f) offsetof(rec, f), sizeof(rec::f)
constexpr size_t key_len = sizeof(wg_key_bytes);

/* The flags attributes are the kernel's to take and never come back: they
 * have the kernel's policy and no reader. */
constexpr struct attr_policy device_policy[] = {
	/* WGDEVICE_A_UNSPEC      */ policy::unspec,
	/* WGDEVICE_A_IFINDEX     */ policy::u32,
	/* WGDEVICE_A_IFNAME      */ policy::string,
	/* WGDEVICE_A_PRIVATE_KEY */ policy::exact_len(key_len),
	/* WGDEVICE_A_PUBLIC_KEY  */ policy::exact_len(key_len),
	/* WGDEVICE_A_FLAGS       */ policy::u32,
	/* WGDEVICE_A_LISTEN_PORT */ policy::u16,
	/* WGDEVICE_A_FWMARK      */ policy::u32,
	/* WGDEVICE_A_PEERS       */ policy::nested,
};
constexpr struct attr_reader device_readers[] = {
	/* WGDEVICE_A_UNSPEC      */ reader::none,
	/* WGDEVICE_A_IFINDEX     */ reader::copy(FIELD(wg_device_rec, ifindex)),
	/* WGDEVICE_A_IFNAME      */ reader::call(read_ifname),
	/* WGDEVICE_A_PRIVATE_KEY */ reader::copy(FIELD(wg_device_rec, private_key), DEV_HAS_PRIVATE_KEY),
	/* WGDEVICE_A_PUBLIC_KEY  */ reader::copy(FIELD(wg_device_rec, public_key), DEV_HAS_PUBLIC_KEY),
	/* WGDEVICE_A_FLAGS       */ reader::none,
	/* WGDEVICE_A_LISTEN_PORT */ reader::copy(FIELD(wg_device_rec, listen_port)),
	/* WGDEVICE_A_FWMARK      */ reader::copy(FIELD(wg_device_rec, fwmark)),
	/* WGDEVICE_A_PEERS       */ reader::call(read_peers),
};
static_assert(count_of(device_policy) == WGDEVICE_A_PEERS + 1 && count_of(device_readers) == count_of(device_policy));
static_assert(copies_fit(device_policy, device_readers, count_of(device_policy)));

constexpr struct attr_policy peer_policy[] = {
	/* WGPEER_A_UNSPEC         */ policy::unspec,
	/* WGPEER_A_PUBLIC_KEY     */ policy::exact_len(key_len),
	/* WGPEER_A_PRESHARED_KEY  */ policy::exact_len(key_len),
	/* WGPEER_A_FLAGS          */ policy::u32,
	/* WGPEER_A_ENDPOINT       */ policy::min_len(sizeof(struct sockaddr)),
	/* ..._KEEPALIVE_INTERVAL  */ policy::u16,
	/* WGPEER_A_LAST_HANDSHAKE */ policy::exact_len(sizeof(wg_timespec64)),
	/* WGPEER_A_RX_BYTES       */ policy::u64,
	/* WGPEER_A_TX_BYTES       */ policy::u64,
	/* WGPEER_A_ALLOWEDIPS     */ policy::nested,
};
constexpr struct attr_reader peer_readers[] = {
	/* WGPEER_A_UNSPEC         */ reader::none,
	/* WGPEER_A_PUBLIC_KEY     */ reader::copy(FIELD(wg_peer_rec, public_key), PEER_HAS_PUBLIC_KEY),
	/* WGPEER_A_PRESHARED_KEY  */ reader::call(read_preshared_key),
	/* WGPEER_A_FLAGS          */ reader::none,
	/* WGPEER_A_ENDPOINT       */ reader::call(read_endpoint),
	/* ..._KEEPALIVE_INTERVAL  */ reader::copy(FIELD(wg_peer_rec, keepalive_interval)),
	/* WGPEER_A_LAST_HANDSHAKE */ reader::copy(FIELD(wg_peer_rec, last_handshake_time)),
	/* WGPEER_A_RX_BYTES       */ reader::copy(FIELD(wg_peer_rec, rx_bytes)),
	/* WGPEER_A_TX_BYTES       */ reader::copy(FIELD(wg_peer_rec, tx_bytes)),
	/* WGPEER_A_ALLOWEDIPS     */ reader::call(read_allowed_ips),
};
static_assert(count_of(peer_policy) == WGPEER_A_ALLOWEDIPS + 1 && count_of(peer_readers) == count_of(peer_policy));
static_assert(copies_fit(peer_policy, peer_readers, count_of(peer_policy)));

constexpr struct attr_policy allowed_ip_policy[] = {
	/* WGALLOWEDIP_A_UNSPEC    */ policy::unspec,
	/* WGALLOWEDIP_A_FAMILY    */ policy::u16,
	/* WGALLOWEDIP_A_IPADDR    */ policy::min_len(sizeof(struct in_addr)),
	/* WGALLOWEDIP_A_CIDR_MASK */ policy::u8,
};
/* An allowed IP has no flags, and no row of it sets one. */
constexpr struct attr_reader allowed_ip_readers[] = {
	/* WGALLOWEDIP_A_UNSPEC    */ reader::none,
	/* WGALLOWEDIP_A_FAMILY    */ reader::copy(FIELD(wg_allowed_ip_rec, family)),
	/* WGALLOWEDIP_A_IPADDR    */ reader::call(read_ip_addr),
	/* WGALLOWEDIP_A_CIDR_MASK */ reader::copy(FIELD(wg_allowed_ip_rec, cidr)),
};
static_assert(count_of(allowed_ip_policy) == WGALLOWEDIP_A_CIDR_MASK + 1 &&
	      count_of(allowed_ip_readers) == count_of(allowed_ip_policy));
static_assert(copies_fit(allowed_ip_policy, allowed_ip_readers, count_of(allowed_ip_policy)));
#undef FIELD

constexpr struct attr_level device_level = {device_policy, device_readers, count_of(device_policy),
					    offsetof(wg_device_rec, flags)};
constexpr struct attr_level peer_level = {peer_policy, peer_readers, count_of(peer_policy),
					  offsetof(wg_peer_rec, flags)};
constexpr struct attr_level allowed_ip_level = {allowed_ip_policy, allowed_ip_readers, count_of(allowed_ip_policy), 0};

int device_attr_cb(const struct nlattr *attr, void *data)
{
	return read_attr(&device_level, attr, data);
}

int peer_attr_cb(const struct nlattr *attr, void *data)
{
	return read_attr(&peer_level, attr, data);
}

int allowed_ip_attr_cb(const struct nlattr *attr, void *data)
{
	return read_attr(&allowed_ip_level, attr, data);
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
	auto *dev = static_cast<wg_device_rec *>(data);
	wg_peer_rec *prev = dev->last_peer;
	wg_peer_rec *peer = tree_append_peer(dev);
	if (!peer)
		return MNL_CB_ERROR;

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
	wg_allowed_ip_rec *ip = tree_append_allowed_ip(static_cast<wg_peer_rec *>(data));
	if (!ip)
		return MNL_CB_ERROR;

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
	/* A checked name: it fits any buffer. */
	mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, device_name);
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
	if (dev) {
		*dev = nullptr;
		result = wgctl_name_check(device_name);
	}
	if (!result)
		result = get_device(dev, device_name);
	errno = -result;
	return result;
}
