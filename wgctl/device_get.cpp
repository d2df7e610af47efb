// Reading a WireGuard interface with a WG_CMD_GET_DEVICE dump.
//
// Every reply message fills the same device record.  The kernel splits a
// peer with many allowed IPs into parts that repeat its public key; the parts
// arrive as neighbours and are joined once the dump is complete.
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

namespace {

// What the reader accepts of one attribute type and where it puts it.  The
// record is the device, the peer or the allowed IP being filled.
struct attr_rule {
	bool (*accepts)(const struct nlattr *attr);
	int (*store)(const struct nlattr *attr, void *rec);
};

template <size_t N> using rule_table = std::array<attr_rule, N>;

// mnl_attr_validate reports a refusal through errno; a refused attribute is
// merely skipped, so it must not leave a cause behind for a later failure.
bool valid_as(const struct nlattr *attr, enum mnl_attr_data_type type)
{
	const int saved = errno;
	const bool ok = mnl_attr_validate(attr, type) >= 0;
	errno = saved;
	return ok;
}

bool is_u8(const struct nlattr *attr) { return valid_as(attr, MNL_TYPE_U8); }
bool is_u16(const struct nlattr *attr) { return valid_as(attr, MNL_TYPE_U16); }
bool is_u32(const struct nlattr *attr) { return valid_as(attr, MNL_TYPE_U32); }
bool is_u64(const struct nlattr *attr) { return valid_as(attr, MNL_TYPE_U64); }
bool is_string(const struct nlattr *attr) { return valid_as(attr, MNL_TYPE_STRING); }
bool is_key(const struct nlattr *attr) { return mnl_attr_get_payload_len(attr) == sizeof(wg_key_bytes); }
bool is_nest(const struct nlattr *) { return true; }

bool is_time(const struct nlattr *attr)
{
	return mnl_attr_get_payload_len(attr) == sizeof(wg_timespec64);
}

// The family leads the payload; its length must be that family's address.
bool is_endpoint(const struct nlattr *attr)
{
	const uint16_t len = mnl_attr_get_payload_len(attr);
	if (len < sizeof(struct sockaddr_in))
		return false;
	sa_family_t family;
	memcpy(&family, mnl_attr_get_payload(attr), sizeof family);
	return (family == AF_INET && len == sizeof(struct sockaddr_in)) ||
	       (family == AF_INET6 && len == sizeof(struct sockaddr_in6));
}

// Judged by its length alone: the family attribute may come later.
bool is_ip_addr(const struct nlattr *attr)
{
	const uint16_t len = mnl_attr_get_payload_len(attr);
	return len == sizeof(struct in_addr) || len == sizeof(struct in6_addr);
}

wg_device_rec *as_device(void *rec) { return static_cast<wg_device_rec *>(rec); }
wg_peer_rec *as_peer(void *rec) { return static_cast<wg_peer_rec *>(rec); }
wg_allowed_ip_rec *as_allowed_ip(void *rec) { return static_cast<wg_allowed_ip_rec *>(rec); }

void copy_payload(void *dst, const struct nlattr *attr)
{
	memcpy(dst, mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr));
}

int store_ifindex(const struct nlattr *attr, void *rec)
{
	as_device(rec)->ifindex = mnl_attr_get_u32(attr);
	return MNL_CB_OK;
}

// The kernel's text need not end inside the payload; copy at most 15
// characters of it and clear the rest of the field.
int store_ifname(const struct nlattr *attr, void *rec)
{
	char *name = as_device(rec)->name;
	const size_t room = sizeof as_device(rec)->name - 1;
	const size_t avail = mnl_attr_get_payload_len(attr);
	const size_t len = strnlen(mnl_attr_get_str(attr), avail < room ? avail : room);
	memcpy(name, mnl_attr_get_str(attr), len);
	memset(name + len, 0, sizeof as_device(rec)->name - len);
	return MNL_CB_OK;
}

int store_private_key(const struct nlattr *attr, void *rec)
{
	copy_payload(as_device(rec)->private_key, attr);
	as_device(rec)->flags |= DEV_HAS_PRIVATE_KEY;
	return MNL_CB_OK;
}

int store_device_public_key(const struct nlattr *attr, void *rec)
{
	copy_payload(as_device(rec)->public_key, attr);
	as_device(rec)->flags |= DEV_HAS_PUBLIC_KEY;
	return MNL_CB_OK;
}

int store_listen_port(const struct nlattr *attr, void *rec)
{
	as_device(rec)->listen_port = mnl_attr_get_u16(attr);
	return MNL_CB_OK;
}

int store_fwmark(const struct nlattr *attr, void *rec)
{
	as_device(rec)->fwmark = mnl_attr_get_u32(attr);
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
	copy_payload(as_peer(rec)->public_key, attr);
	as_peer(rec)->flags |= PEER_HAS_PUBLIC_KEY;
	return MNL_CB_OK;
}

// An all-zero key is the kernel's way of saying "none".
int store_preshared_key(const struct nlattr *attr, void *rec)
{
	wg_peer_rec *peer = as_peer(rec);
	copy_payload(peer->preshared_key, attr);
	if (!wg_key_is_zero(peer->preshared_key))
		peer->flags |= PEER_HAS_PRESHARED_KEY;
	return MNL_CB_OK;
}

int store_endpoint(const struct nlattr *attr, void *rec)
{
	copy_payload(&as_peer(rec)->endpoint, attr);
	return MNL_CB_OK;
}

int store_keepalive(const struct nlattr *attr, void *rec)
{
	as_peer(rec)->keepalive_interval = mnl_attr_get_u16(attr);
	return MNL_CB_OK;
}

int store_handshake_time(const struct nlattr *attr, void *rec)
{
	copy_payload(&as_peer(rec)->last_handshake_time, attr);
	return MNL_CB_OK;
}

int store_rx_bytes(const struct nlattr *attr, void *rec)
{
	as_peer(rec)->rx_bytes = mnl_attr_get_u64(attr);
	return MNL_CB_OK;
}

int store_tx_bytes(const struct nlattr *attr, void *rec)
{
	as_peer(rec)->tx_bytes = mnl_attr_get_u64(attr);
	return MNL_CB_OK;
}

int store_allowed_ips(const struct nlattr *attr, void *rec)
{
	return mnl_attr_parse_nested(attr, allowed_ip_list_cb, rec);
}

int store_family(const struct nlattr *attr, void *rec)
{
	as_allowed_ip(rec)->family = mnl_attr_get_u16(attr);
	return MNL_CB_OK;
}

// 4 bytes land in ip4 and 16 in ip6, whatever the family says; the family
// alone decides later which one is read.
int store_ip_addr(const struct nlattr *attr, void *rec)
{
	copy_payload(&as_allowed_ip(rec)->ip6, attr);
	return MNL_CB_OK;
}

int store_cidr(const struct nlattr *attr, void *rec)
{
	as_allowed_ip(rec)->cidr = mnl_attr_get_u8(attr);
	return MNL_CB_OK;
}

// Types without an entry (and the flags, which the kernel only takes) are
// skipped.
constexpr auto device_rules = [] {
	rule_table<WGDEVICE_A_PEERS + 1> t{};
	t[WGDEVICE_A_IFINDEX] = {is_u32, store_ifindex};
	t[WGDEVICE_A_IFNAME] = {is_string, store_ifname};
	t[WGDEVICE_A_PRIVATE_KEY] = {is_key, store_private_key};
	t[WGDEVICE_A_PUBLIC_KEY] = {is_key, store_device_public_key};
	t[WGDEVICE_A_LISTEN_PORT] = {is_u16, store_listen_port};
	t[WGDEVICE_A_FWMARK] = {is_u32, store_fwmark};
	t[WGDEVICE_A_PEERS] = {is_nest, store_peers};
	return t;
}();

constexpr auto peer_rules = [] {
	rule_table<WGPEER_A_ALLOWEDIPS + 1> t{};
	t[WGPEER_A_PUBLIC_KEY] = {is_key, store_peer_public_key};
	t[WGPEER_A_PRESHARED_KEY] = {is_key, store_preshared_key};
	t[WGPEER_A_ENDPOINT] = {is_endpoint, store_endpoint};
	t[WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL] = {is_u16, store_keepalive};
	t[WGPEER_A_LAST_HANDSHAKE_TIME] = {is_time, store_handshake_time};
	t[WGPEER_A_RX_BYTES] = {is_u64, store_rx_bytes};
	t[WGPEER_A_TX_BYTES] = {is_u64, store_tx_bytes};
	t[WGPEER_A_ALLOWEDIPS] = {is_nest, store_allowed_ips};
	return t;
}();

constexpr auto allowed_ip_rules = [] {
	rule_table<WGALLOWEDIP_A_CIDR_MASK + 1> t{};
	t[WGALLOWEDIP_A_FAMILY] = {is_u16, store_family};
	t[WGALLOWEDIP_A_IPADDR] = {is_ip_addr, store_ip_addr};
	t[WGALLOWEDIP_A_CIDR_MASK] = {is_u8, store_cidr};
	return t;
}();

template <size_t N> int apply_rule(const rule_table<N> &rules, const struct nlattr *attr, void *rec)
{
	const uint16_t type = mnl_attr_get_type(attr);
	if (type >= N || !rules[type].store || !rules[type].accepts(attr))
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
	auto *peer = static_cast<wg_peer_rec *>(calloc(1, sizeof(wg_peer_rec)));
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
	auto *ip = static_cast<wg_allowed_ip_rec *>(calloc(1, sizeof(wg_allowed_ip_rec)));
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
		explicit_bzero(next, sizeof *next); // it may hold a preshared key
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
		return errno > 0 ? -errno : -EIO;
	errno = 0;
	if (genl_conn_recv_run(conn, device_msg_cb, dev) < 0)
		return errno > 0 ? -errno : -EINVAL;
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
		return errno > 0 ? -errno : -ENOMEM;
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
