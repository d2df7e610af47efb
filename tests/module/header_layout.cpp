// The records cross the library boundary, so their layout is part of the ABI.
#include "wgctl_api.h"

#include <cstddef>
#include <cstdint>

static_assert(sizeof(wg_key_bytes) == 32);
static_assert(sizeof(wg_key_text) == 45);
static_assert(sizeof(wg_endpoint_rec) == sizeof(sockaddr_in6));
static_assert(offsetof(wg_allowed_ip_rec, family) == 0);
static_assert(offsetof(wg_allowed_ip_rec, ip4) == 4);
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

// Where the pointers land depends on their width; these are the LP64 places.
#if UINTPTR_MAX == 0xffffffffffffffffu
static_assert(offsetof(wg_allowed_ip_rec, next_allowed_ip) == 24 && sizeof(wg_allowed_ip_rec) == 32);
static_assert(offsetof(wg_peer_rec, first_allowed_ip) == 136 && offsetof(wg_peer_rec, last_allowed_ip) == 144 &&
	      offsetof(wg_peer_rec, next_peer) == 152 && sizeof(wg_peer_rec) == 160);
static_assert(offsetof(wg_device_rec, first_peer) == 96 && offsetof(wg_device_rec, last_peer) == 104 &&
	      sizeof(wg_device_rec) == 112);
#endif

static_assert(DEV_REPLACE_PEERS == 1 && DEV_HAS_PRIVATE_KEY == 2 && DEV_HAS_PUBLIC_KEY == 4 &&
	      DEV_HAS_LISTEN_PORT == 8 && DEV_HAS_FWMARK == 16);
static_assert(PEER_REMOVE_ME == 1 && PEER_REPLACE_ALLOWED_IPS == 2 && PEER_HAS_PUBLIC_KEY == 4 &&
	      PEER_HAS_PRESHARED_KEY == 8 && PEER_HAS_KEEPALIVE == 16);

int main() { return 0; }
