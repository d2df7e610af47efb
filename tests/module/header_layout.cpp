// The records cross the library boundary, so their layout is part of the ABI.
#include "wgctl_api.h"

#include <cstddef>
#include <cstdint>

// Checks at compile time that the records and flag values of the public header keep their places,
// so a moved or resized field stops the build. Fields ahead of the pointers have one fixed offset,
// and the rest are compared with the table row for the pointer width.
static_assert(sizeof(wg_key_bytes) == 32);
static_assert(sizeof(wg_key_text) == 45);
// The endpoint takes the size of its largest address, 28 bytes, so it runs from 68 to 96, where
// last_handshake_time begins.
static_assert(sizeof(wg_endpoint_rec) == sizeof(sockaddr_in6));
static_assert(offsetof(wg_allowed_ip_rec, family) == 0);
static_assert(offsetof(wg_allowed_ip_rec, ip4) == 4);
// 16 bytes lie between ip4 at 4 and cidr at 20, enough for an IPv6 address.
static_assert(offsetof(wg_allowed_ip_rec, cidr) == 20);
static_assert(offsetof(wg_peer_rec, flags) == 0);
static_assert(offsetof(wg_peer_rec, public_key) == 4);
static_assert(offsetof(wg_peer_rec, preshared_key) == 36);
static_assert(offsetof(wg_peer_rec, endpoint) == 68);
static_assert(offsetof(wg_peer_rec, last_handshake_time) == 96);
static_assert(sizeof(wg_timespec64) == 16);
static_assert(offsetof(wg_peer_rec, rx_bytes) == 112);
static_assert(offsetof(wg_peer_rec, keepalive_interval) == 128);
static_assert(offsetof(wg_device_rec, ifindex) == 16);
static_assert(offsetof(wg_device_rec, public_key) == 24);
static_assert(offsetof(wg_device_rec, private_key) == 56);
static_assert(offsetof(wg_device_rec, fwmark) == 88);
static_assert(offsetof(wg_device_rec, listen_port) == 92);
static_assert(offsetof(wg_peer_rec, tx_bytes) == 120);

// Where the pointers land, and so the records' sizes, depend on the
// pointers' width: one row for 64-bit CPUs (x86-64, s390x, arm64), one for
// 32-bit ones (armhf, MIPS).
struct pointer_places {
	size_t next_allowed_ip, allowed_ip_size;
	size_t first_allowed_ip, last_allowed_ip, next_peer, peer_size;
	size_t first_peer, last_peer, device_size;
};
// An 8-byte pointer can't follow keepalive_interval at 128 before 136, while a 4-byte one fits at
// 132. Three pointers on, the peer record ends at 160 or 144.
constexpr pointer_places lp64 = {24, 32, 136, 144, 152, 160, 96, 104, 112};
constexpr pointer_places ilp32 = {24, 28, 132, 136, 140, 144, 96, 100, 104};
// Without this a width other than 4 or 8 would silently be compared with the 32-bit row.
static_assert(sizeof(void *) == 8 || sizeof(void *) == 4, "a pointer width with no table");
constexpr pointer_places abi = sizeof(void *) == 8 ? lp64 : ilp32;

static_assert(offsetof(wg_allowed_ip_rec, next_allowed_ip) == abi.next_allowed_ip);
static_assert(sizeof(wg_allowed_ip_rec) == abi.allowed_ip_size);
static_assert(offsetof(wg_peer_rec, first_allowed_ip) == abi.first_allowed_ip);
static_assert(offsetof(wg_peer_rec, last_allowed_ip) == abi.last_allowed_ip);
static_assert(offsetof(wg_peer_rec, next_peer) == abi.next_peer);
static_assert(sizeof(wg_peer_rec) == abi.peer_size);
static_assert(offsetof(wg_device_rec, first_peer) == abi.first_peer);
static_assert(offsetof(wg_device_rec, last_peer) == abi.last_peer);
static_assert(sizeof(wg_device_rec) == abi.device_size);

static_assert(DEV_REPLACE_PEERS == 1 && DEV_HAS_PRIVATE_KEY == 2 && DEV_HAS_PUBLIC_KEY == 4 &&
	      DEV_HAS_LISTEN_PORT == 8 && DEV_HAS_FWMARK == 16);
static_assert(PEER_REMOVE_ME == 1 && PEER_REPLACE_ALLOWED_IPS == 2 && PEER_HAS_PUBLIC_KEY == 4 &&
	      PEER_HAS_PRESHARED_KEY == 8 && PEER_HAS_KEEPALIVE == 16 && PEER_UPDATE_ONLY == 32);

int main() { return 0; }
