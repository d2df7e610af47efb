/*
 * WireGuard control library: key text, key generation and kernel device
 * control.  Exported by libs2s.so; valid C11 and C++.
 */
#ifndef WGCTL_API_H
#define WGCTL_API_H

#include <stdbool.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define WG_API __attribute__((visibility("default")))
#else
#define WG_API
#endif

typedef uint8_t wg_key_bytes[32];
typedef char wg_key_text[45];

/* Key text: 44 base64 characters (the last one '=') and a terminating zero. */
WG_API void wg_key_to_base64(wg_key_text text, const wg_key_bytes key);
WG_API int wg_key_from_base64(wg_key_bytes key, const char *text);
WG_API bool wg_key_is_zero(const wg_key_bytes key);

WG_API void wg_generate_public_key(wg_key_bytes public_key, const wg_key_bytes private_key);
WG_API void wg_generate_private_key(wg_key_bytes private_key);
WG_API void wg_generate_preshared_key(wg_key_bytes preshared_key);

enum wg_device_flags {
	DEV_REPLACE_PEERS = 1U << 0,
	DEV_HAS_PRIVATE_KEY = 1U << 1,
	DEV_HAS_PUBLIC_KEY = 1U << 2,
	DEV_HAS_LISTEN_PORT = 1U << 3,
	DEV_HAS_FWMARK = 1U << 4
};

enum wg_peer_flags {
	PEER_REMOVE_ME = 1U << 0,
	PEER_REPLACE_ALLOWED_IPS = 1U << 1,
	PEER_HAS_PUBLIC_KEY = 1U << 2,
	PEER_HAS_PRESHARED_KEY = 1U << 3,
	PEER_HAS_KEEPALIVE = 1U << 4
};

typedef union wg_endpoint_rec {
	struct sockaddr addr;
	struct sockaddr_in addr4;
	struct sockaddr_in6 addr6;
} wg_endpoint_rec;

typedef struct wg_allowed_ip_rec {
	uint16_t family;
	union {
		struct in_addr ip4;
		struct in6_addr ip6;
	};
	uint8_t cidr;
	struct wg_allowed_ip_rec *next_allowed_ip;
} wg_allowed_ip_rec;

/* Seconds and nanoseconds as the kernel reports them; fixed width on every ABI. */
typedef struct wg_timespec64 {
	int64_t tv_sec;
	int64_t tv_nsec;
} wg_timespec64;

typedef struct wg_peer_rec {
	uint32_t flags;
	wg_key_bytes public_key;
	wg_key_bytes preshared_key;
	wg_endpoint_rec endpoint;
	wg_timespec64 last_handshake_time;
	uint64_t rx_bytes;
	uint64_t tx_bytes;
	uint16_t keepalive_interval;
	struct wg_allowed_ip_rec *first_allowed_ip;
	struct wg_allowed_ip_rec *last_allowed_ip;
	struct wg_peer_rec *next_peer;
} wg_peer_rec;

typedef struct wg_device_rec {
	char name[16]; /* IFNAMSIZ: at most 15 characters and a zero */
	uint32_t ifindex;
	uint32_t flags;
	wg_key_bytes public_key;
	wg_key_bytes private_key;
	uint32_t fwmark;
	uint16_t listen_port;
	struct wg_peer_rec *first_peer;
	struct wg_peer_rec *last_peer;
} wg_device_rec;

/* Releases a tree whose every record was allocated on its own from the heap. */
WG_API void wg_free_device(wg_device_rec *dev);

/* Names of all WireGuard links, each zero-terminated, the list ended by an
 * empty name.  Release with free(). */
WG_API char *wg_list_device_names(void);
WG_API int wg_add_device(const char *device_name);
WG_API int wg_del_device(const char *device_name);

WG_API int wg_set_device(wg_device_rec *dev);
WG_API int wg_get_device(wg_device_rec **dev, const char *device_name);

#ifdef __cplusplus
}
#endif

#endif
