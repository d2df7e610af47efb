// Reading a WireGuard interface with a WG_CMD_GET_DEVICE dump.
//
// Every reply message fills the same device record.  The kernel splits a
// peer with many allowed IPs into parts that repeat its public key; the parts
// arrive as neighbours and are joined once the dump is complete.
#include "wgctl_api.h"
#include "wgctl_internal.h"
#include "keys/keys_internal.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

namespace {

// The attribute header as the kernel lays it out.  Read here directly: the
// reader looks at every attribute's type and length once, and libmnl's
// accessors are calls into the shared library for one load each.
uint16_t attr_type(const struct nlattr *attr) { return attr->nla_type & NLA_TYPE_MASK; }
// libmnl's walk hands over only attributes whose length covers the header.
uint16_t payload_len(const struct nlattr *attr) { return attr->nla_len - MNL_ATTR_HDRLEN; }
const uint8_t *payload(const struct nlattr *attr) { return reinterpret_cast<const uint8_t *>(attr) + MNL_ATTR_HDRLEN; }

// Puts an accepted payload into the record being filled: the device, a
// peer or an allowed IP.
using store_fn = int (*)(const struct nlattr *attr, void *rec);

// How the reader takes one attribute type: the payload lengths it accepts
// and its store.  The lengths are a bit set, bit n for n bytes (n below 64),
// and `longer` for 64 bytes and more, so every attribute is judged by one
// test whatever its kind.  A fixed-width type takes exactly its width, which
// is libmnl's rule for MNL_TYPE_U8 to MNL_TYPE_U64; text takes any length
// but 0, libmnl's rule for MNL_TYPE_STRING.  No entry (no lengths): skipped.
struct attr_rule {
	uint64_t lengths;
	bool longer;
	store_fn store;
};

template <size_t N> using rule_table = std::array<attr_rule, N>;

constexpr uint64_t length_bit(size_t len) { return uint64_t{1} << len; }

constexpr attr_rule exact(size_t len, store_fn store) { return {length_bit(len), false, store}; }
constexpr attr_rule either(size_t a, size_t b, store_fn store) { return {length_bit(a) | length_bit(b), false, store}; }
constexpr attr_rule text(store_fn store) { return {~length_bit(0), true, store}; }
constexpr attr_rule nest(store_fn store) { return {~uint64_t{0}, true, store}; }

bool takes(const attr_rule &rule, const struct nlattr *attr)
{
	const uint16_t len = payload_len(attr);
	return len < 64 ? (rule.lengths >> len) & 1 : rule.longer;
}

wg_device_rec *as_device(void *rec) { return static_cast<wg_device_rec *>(rec); }
wg_peer_rec *as_peer(void *rec) { return static_cast<wg_peer_rec *>(rec); }
wg_allowed_ip_rec *as_allowed_ip(void *rec) { return static_cast<wg_allowed_ip_rec *>(rec); }

// The record and the type of a field, from a pointer to it.
template <typename M> struct field_of;
template <typename R, typename T> struct field_of<T R::*> {
	using record = R;
	using type = T;
};

// A fixed-width value into its field: the table has checked the width, and
// a constant size lets the compiler copy in place instead of calling memcpy.
template <auto Field> int store_field(const struct nlattr *attr, void *rec)
{
	using f = field_of<decltype(Field)>;
	memcpy(&(static_cast<typename f::record *>(rec)->*Field), payload(attr), sizeof(typename f::type));
	return MNL_CB_OK;
}

// A fixed-width type: exactly the width of the field it is stored in.
template <auto Field> constexpr attr_rule fixed()
{
	return exact(sizeof(typename field_of<decltype(Field)>::type), store_field<Field>);
}

void copy_key(wg_key_bytes dst, const struct nlattr *attr)
{
	memcpy(dst, payload(attr), sizeof(wg_key_bytes));
}

// The kernel's text need not end inside the payload; copy at most 15
// characters of it and clear the rest of the field.
int store_ifname(const struct nlattr *attr, void *rec)
{
	char *name = as_device(rec)->name;
	const size_t room = sizeof as_device(rec)->name - 1;
	const size_t avail = payload_len(attr);
	const char *text = reinterpret_cast<const char *>(payload(attr));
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

int peer_list_cb(const struct nlattr *attr, void *data);
int allowed_ip_list_cb(const struct nlattr *attr, void *data);

int store_peers(const struct nlattr *attr, void *rec)
{
	return mnl_attr_parse_nested(attr, peer_list_cb, rec);
}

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

// The table lets through 16 or 28 bytes; the family leading the payload must
// be the one of that length, or the endpoint is skipped.
int store_endpoint(const struct nlattr *attr, void *rec)
{
	wg_endpoint_rec *ep = &as_peer(rec)->endpoint;
	sa_family_t family;
	memcpy(&family, payload(attr), sizeof family);
	if (payload_len(attr) == sizeof ep->addr4) {
		if (family == AF_INET)
			memcpy(&ep->addr4, payload(attr), sizeof ep->addr4);
	} else if (family == AF_INET6) {
		memcpy(&ep->addr6, payload(attr), sizeof ep->addr6);
	}
	return MNL_CB_OK;
}

int store_allowed_ips(const struct nlattr *attr, void *rec)
{
	return mnl_attr_parse_nested(attr, allowed_ip_list_cb, rec);
}

// 4 bytes land in ip4 and 16 in ip6, whatever the family says; the family
// alone decides later which one is read.
int store_ip_addr(const struct nlattr *attr, void *rec)
{
	wg_allowed_ip_rec *ip = as_allowed_ip(rec);
	if (payload_len(attr) == sizeof ip->ip4)
		memcpy(&ip->ip4, payload(attr), sizeof ip->ip4);
	else
		memcpy(&ip->ip6, payload(attr), sizeof ip->ip6);
	return MNL_CB_OK;
}

// Types without an entry (the flags, which only the kernel takes, and types
// this code does not know) are skipped.
constexpr auto device_rules = [] {
	rule_table<WGDEVICE_A_PEERS + 1> t{};
	t[WGDEVICE_A_IFINDEX] = fixed<&wg_device_rec::ifindex>();
	t[WGDEVICE_A_IFNAME] = text(store_ifname);
	t[WGDEVICE_A_PRIVATE_KEY] = exact(sizeof(wg_key_bytes), store_private_key);
	t[WGDEVICE_A_PUBLIC_KEY] = exact(sizeof(wg_key_bytes), store_device_public_key);
	t[WGDEVICE_A_LISTEN_PORT] = fixed<&wg_device_rec::listen_port>();
	t[WGDEVICE_A_FWMARK] = fixed<&wg_device_rec::fwmark>();
	t[WGDEVICE_A_PEERS] = nest(store_peers);
	return t;
}();

constexpr auto peer_rules = [] {
	rule_table<WGPEER_A_ALLOWEDIPS + 1> t{};
	t[WGPEER_A_PUBLIC_KEY] = exact(sizeof(wg_key_bytes), store_peer_public_key);
	t[WGPEER_A_PRESHARED_KEY] = exact(sizeof(wg_key_bytes), store_preshared_key);
	t[WGPEER_A_ENDPOINT] = either(sizeof(struct sockaddr_in), sizeof(struct sockaddr_in6), store_endpoint);
	t[WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL] = fixed<&wg_peer_rec::keepalive_interval>();
	t[WGPEER_A_LAST_HANDSHAKE_TIME] = fixed<&wg_peer_rec::last_handshake_time>();
	t[WGPEER_A_RX_BYTES] = fixed<&wg_peer_rec::rx_bytes>();
	t[WGPEER_A_TX_BYTES] = fixed<&wg_peer_rec::tx_bytes>();
	t[WGPEER_A_ALLOWEDIPS] = nest(store_allowed_ips);
	return t;
}();

constexpr auto allowed_ip_rules = [] {
	rule_table<WGALLOWEDIP_A_CIDR_MASK + 1> t{};
	t[WGALLOWEDIP_A_FAMILY] = fixed<&wg_allowed_ip_rec::family>();
	t[WGALLOWEDIP_A_IPADDR] = either(sizeof(struct in_addr), sizeof(struct in6_addr), store_ip_addr);
	t[WGALLOWEDIP_A_CIDR_MASK] = fixed<&wg_allowed_ip_rec::cidr>();
	return t;
}();

template <size_t N> int apply_rule(const rule_table<N> &rules, const struct nlattr *attr, void *rec)
{
	const uint16_t type = attr_type(attr);
	if (type >= N || !takes(rules[type], attr))
		return MNL_CB_OK;
	return rules[type].store(attr, rec);
}

int device_attr_cb(const struct nlattr *attr, void *data)
{
	return apply_rule(device_rules, attr, data);
}

int peer_attr_cb(const struct nlattr *attr, void *data)
{
	return apply_rule(peer_rules, attr, data);
}

int allowed_ip_attr_cb(const struct nlattr *attr, void *data)
{
	apply_rule(allowed_ip_rules, attr, data);
	return MNL_CB_OK;
}

// A zero-filled record of its own, as wg_free_device and the callers expect.
// calloc would do, but glibc's calloc (2.36 here) never takes blocks from the
// per-thread cache that malloc serves small blocks from, and a read makes
// five records a peer.  The empty asm hides from the compiler that the block
// is malloc's, which it would otherwise fold back into calloc.
template <typename T> T *new_record()
{
	void *rec = malloc(sizeof(T));
	__asm__("" : "+r"(rec));
	if (rec)
		memset(rec, 0, sizeof(T));
	return static_cast<T *>(rec);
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

int peer_list_cb(const struct nlattr *attr, void *data)
{
	auto *peer = new_record<wg_peer_rec>();
	if (!peer)
		return MNL_CB_ERROR;
	append_peer(static_cast<wg_device_rec *>(data), peer);

	const int result = mnl_attr_parse_nested(attr, peer_attr_cb, peer);
	if (result != MNL_CB_OK)
		return result;
	// The key is the peer's identity: without it nothing else can be trusted.
	if (!(peer->flags & PEER_HAS_PUBLIC_KEY)) {
		errno = ENXIO;
		return MNL_CB_ERROR;
	}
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
	auto *ip = new_record<wg_allowed_ip_rec>();
	if (!ip)
		return MNL_CB_ERROR;
	append_allowed_ip(static_cast<wg_peer_rec *>(data), ip);

	mnl_attr_parse_nested(attr, allowed_ip_attr_cb, ip);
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

// Joins neighbouring parts of one peer into the first part.  Only neighbours
// are compared: the kernel sends the parts of a peer one after the other.
void merge_split_peers(wg_device_rec *dev)
{
	wg_peer_rec *peer = dev->first_peer;
	while (peer && peer->next_peer) {
		wg_peer_rec *next = peer->next_peer;
		if (memcmp(peer->public_key, next->public_key, sizeof peer->public_key) != 0) {
			peer = next;
			continue;
		}
		take_allowed_ips(peer, next);
		peer->next_peer = next->next_peer;
		if (dev->last_peer == next)
			dev->last_peer = peer;
		secure_wipe(next, sizeof *next); // it may hold a preshared key
		free(next);
	}
}

// One dump over an open connection into `dev`: 0 or -errno.
int read_device(struct genl_conn *conn, wg_device_rec *dev, const char *device_name)
{
	struct nlmsghdr *nlh = genl_msg_prepare(conn, WG_CMD_GET_DEVICE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	// The name is the caller's text of any length; it must not run over the buffer.
	if (!mnl_attr_put_strz_check(nlh, wgctl_buffer_size(), WGDEVICE_A_IFNAME, device_name))
		return -ENAMETOOLONG;
	if (genl_conn_send(conn, nlh) < 0)
		return wgctl_failure(EIO);
	errno = 0;
	if (genl_conn_recv_run(conn, device_msg_cb, dev) < 0)
		return wgctl_failure(EINVAL);
	merge_split_peers(dev);
	return 0;
}

// One attempt with a new record and a new connection.  An interrupted
// attempt comes back as -EINTR; a failed open never does, since nothing was
// read that a new attempt would get right.
int get_attempt(wg_device_rec **dev, const char *device_name, bool *opened)
{
	*opened = false;
	*dev = static_cast<wg_device_rec *>(calloc(1, sizeof(wg_device_rec)));
	if (!*dev)
		return wgctl_failure(ENOMEM);
	int result;
	struct genl_conn *conn = genl_conn_open(WG_GENL_NAME, WG_GENL_VERSION);
	if (!conn) {
		result = -errno;
	} else {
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
