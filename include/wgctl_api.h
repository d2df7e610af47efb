/*
 * WireGuard control library: key text, key generation and kernel device
 * control.  Exported by libs2s.so; valid C11 and C++.  Build with
 * `pkg-config --cflags --libs wgctl` (which gives -ls2s).
 *
 * Conventions that hold for every function below unless its own text says
 * otherwise:
 *
 * - Integer results are 0 on success and a negated errno value on failure;
 *   errno is then set to the same cause (the positive value), and to 0 on
 *   success.  A function returning a pointer returns NULL with errno set.
 *   The errno values listed with each function are the ones this library
 *   produces itself or passes on from the kernel in the situations named;
 *   a socket or memory failure of the system passes its own errno through.
 * - Nothing is kept between calls: no global state, no cache, no thread.
 *   Every device function opens its own netlink socket and buffer and
 *   closes them before it returns, on every path.  So all functions may be
 *   called from several threads at once, as long as no two calls share an
 *   output buffer or a tree that one of them writes.  They are not
 *   async-signal-safe (they allocate).
 * - Pointer arguments: a function with an integer result refuses NULL
 *   with EINVAL before it does anything else; a function without one has
 *   no way to refuse it, and NULL there is a caller error that crashes.
 *   Each function says which of its arguments may be NULL.
 * - Interface names have at most 15 characters (IFNAMSIZ - 1) and a
 *   terminating zero.  Every function that takes a name (wg_add_device,
 *   wg_del_device, wg_set_device's dev->name, wg_get_device) checks it
 *   the same way before it sends anything: EINVAL for a NULL or empty
 *   name, ENAMETOOLONG for one of 16 or more characters (for dev->name:
 *   one that fills its 16 characters without a terminating zero).  The
 *   kernel may still refuse a name that passes: one with a '/' cannot be
 *   created (EINVAL), and one no interface has is not found (ENODEV).
 * - Numbers in the records are in host byte order, except ports and
 *   addresses inside socket addresses and the addresses of allowed IPs,
 *   which are in network byte order as those standard types define.
 * - Talking to the kernel's WireGuard (wg_add_device, wg_del_device,
 *   wg_set_device, wg_get_device) needs CAP_NET_ADMIN in the network
 *   namespace of the interface; without it the kernel answers EPERM.
 *   Listing names and the key functions need no privilege.
 * - Failures every device function may report: EPROTO and ESRCH when a
 *   reply carries another request's sequence number or another socket's
 *   port id; EBADMSG for a reply too malformed to walk; ENOSPC for a reply
 *   larger than the message buffer (a refusal does not echo the request
 *   back on kernels that can leave it out, so even a refused request that
 *   fills the buffer gives the kernel's own reason); ENOBUFS (and the
 *   other errors of send and recv) from the socket; EMFILE, ENFILE, EACCES
 *   and the like from opening it; ENOMEM when a buffer or a record cannot
 *   be allocated.
 * - Failures wg_set_device and wg_get_device add, from finding the
 *   WireGuard family of generic netlink: EPROTONOSUPPORT when the kernel
 *   has no family "wireguard" (the WireGuard module is not loaded); ENOSYS
 *   when the kernel's controller answers without the family's id, ERANGE
 *   when it answers with an id of the wrong size.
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

/* A private, public or preshared key: 32 bytes. */
typedef uint8_t wg_key_bytes[32];
/* A key as text: 44 characters of standard base64 (RFC 4648, the last one
 * the pad '=') and a terminating zero. */
typedef char wg_key_text[45];

/**
 * wg_key_to_base64 - write a key as base64 text
 * \param text buffer of 45 bytes that receives the text
 * \param key the key to write
 *
 * Writes all 45 bytes of text: 44 characters and a terminating zero.  It
 * cannot fail and leaves errno alone; neither argument may be NULL.  It runs in constant time: no branch
 * or memory index depends on the key.
 */
WG_API void wg_key_to_base64(wg_key_text text, const wg_key_bytes key);

/**
 * wg_key_from_base64 - read a key from base64 text
 * \param key buffer of 32 bytes that receives the key
 * \param text zero-terminated text of the key
 *
 * Only the canonical text of a key is accepted: exactly 44 characters of
 * the standard base64 alphabet, the last one '=', and no surplus bits in
 * the 43rd.  No white space or line end is skipped, and the URL-safe
 * alphabet is refused.  Returns 0 (errno 0) and fills key, or -EINVAL
 * (errno EINVAL) for any other text, and for a NULL key or text.  A text of the wrong length or
 * without the final '=' leaves key untouched; a text with a bad character
 * leaves meaningless bytes in key, which must not be used.  The decoding
 * runs in constant time with respect to the characters.
 */
WG_API int wg_key_from_base64(wg_key_bytes key, const char *text);

/**
 * wg_key_is_zero - tell whether a key is all zero bytes
 * \param key the key to test
 *
 * Returns true exactly when all 32 bytes are zero (the kernel's way of
 * saying "no key"), in constant time.  It cannot fail; key may not be NULL.
 */
WG_API bool wg_key_is_zero(const wg_key_bytes key);

/**
 * wg_generate_public_key - derive the public key of a private key
 * \param public_key buffer of 32 bytes that receives the public key
 * \param private_key the private key
 *
 * X25519 of the private key with the base point u = 9 (RFC 7748).  The
 * private key is clamped on a copy first, so an unclamped key gives the
 * same result as its clamped form and the caller's key is never changed;
 * any 32 bytes are accepted.  public_key may be the same buffer as
 * private_key.  It cannot fail, leaves errno alone, runs in constant time
 * with respect to the private key and wipes its intermediates.  Neither
 * argument may be NULL.
 */
WG_API void wg_generate_public_key(wg_key_bytes public_key, const wg_key_bytes private_key);

/**
 * wg_generate_private_key - make a new random private key
 * \param private_key buffer of 32 bytes that receives the key
 *
 * Fills the key from the kernel's random pool with getrandom(2) and
 * clamps it: bits 0 to 2 of byte 0 and bit 7 of byte 31 cleared, bit 6 of
 * byte 31 set.  getrandom waits, early in a boot, until the pool has been
 * seeded, so a router's first key is never made from a pool that is not
 * yet random; only a kernel without the call (older than Linux 3.17) has
 * the key read from /dev/urandom instead (opened and closed within the
 * call).  There is no result: if the pool cannot be read to the end, the
 * key is wiped, a line naming this function and the cause
 * ("wg_generate_private_key: getrandom failed: ...", or "...: cannot open
 * /dev/urandom: ...") goes to standard error and the process ends with
 * abort(), because a key that did not come from the pool must never be
 * used.  Calls and reads interrupted by a signal are repeated.
 * private_key may not be NULL.
 */
WG_API void wg_generate_private_key(wg_key_bytes private_key);

/**
 * wg_generate_preshared_key - make a new random preshared key
 * \param preshared_key buffer of 32 bytes that receives the key
 *
 * Fills all 256 bits from the kernel's random pool as
 * wg_generate_private_key does; nothing is masked.  A failure ends the
 * process as with wg_generate_private_key, the message naming
 * wg_generate_preshared_key.  preshared_key may not be NULL.
 */
WG_API void wg_generate_preshared_key(wg_key_bytes preshared_key);

/*
 * Device and peer flags.  "Read" says when wg_get_device sets the flag,
 * "write" what wg_set_device does for it.
 */
enum wg_device_flags {
	/* read: never.  write: the peers of the tree replace all the
	 * interface's peers (none in the tree removes them all). */
	DEV_REPLACE_PEERS = 1U << 0,
	/* read: the kernel reported a private key.  write: private_key is set
	 * (all zero removes it). */
	DEV_HAS_PRIVATE_KEY = 1U << 1,
	/* read: the kernel reported a public key.  write: ignored; the kernel
	 * derives the public key from the private one. */
	DEV_HAS_PUBLIC_KEY = 1U << 2,
	/* read: never (listen_port is filled without it).  write: listen_port
	 * is set (0 lets the kernel pick a port). */
	DEV_HAS_LISTEN_PORT = 1U << 3,
	/* read: never (fwmark is filled without it).  write: fwmark is set
	 * (0 clears it). */
	DEV_HAS_FWMARK = 1U << 4
};

enum wg_peer_flags {
	/* read: never.  write: the peer with this public key is removed. */
	PEER_REMOVE_ME = 1U << 0,
	/* read: never.  write: the peer's allowed IPs in the tree replace the
	 * ones it had (none in the tree removes them all). */
	PEER_REPLACE_ALLOWED_IPS = 1U << 1,
	/* read: always (a reported peer without a public key fails the read).
	 * write: ignored; the public key is always sent, it names the peer. */
	PEER_HAS_PUBLIC_KEY = 1U << 2,
	/* read: the kernel reported a preshared key that is not all zero.
	 * write: preshared_key is set (all zero removes it). */
	PEER_HAS_PRESHARED_KEY = 1U << 3,
	/* read: never (keepalive_interval is filled without it).  write:
	 * keepalive_interval is set (0 turns keepalives off). */
	PEER_HAS_KEEPALIVE = 1U << 4,
	/* read: never.  write: the peer is changed only if the interface has
	 * it already; a peer it does not have (removed meanwhile by another
	 * writer) is left out rather than created, allowed IPs and all. */
	PEER_UPDATE_ONLY = 1U << 5
};

/* A peer's UDP endpoint.  addr.sa_family decides: AF_INET means addr4,
 * AF_INET6 means addr6, anything else (0 in a zero-filled record) means no
 * endpoint: the reader leaves it so, and the writer sends none, which keeps
 * the endpoint the kernel has. */
typedef union wg_endpoint_rec {
	struct sockaddr addr;
	struct sockaddr_in addr4;
	struct sockaddr_in6 addr6;
} wg_endpoint_rec;

/* One allowed IP range of a peer: family AF_INET with ip4 and cidr 0 to
 * 32, or AF_INET6 with ip6 and cidr 0 to 128. */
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

/* One peer.  last_handshake_time (since the epoch, all zero for never),
 * rx_bytes and tx_bytes are only read; the writer ignores them. */
typedef struct wg_peer_rec {
	uint32_t flags; /* enum wg_peer_flags */
	wg_key_bytes public_key;
	wg_key_bytes preshared_key;
	wg_endpoint_rec endpoint;
	wg_timespec64 last_handshake_time;
	uint64_t rx_bytes;
	uint64_t tx_bytes;
	uint16_t keepalive_interval; /* seconds, 0 for none */
	struct wg_allowed_ip_rec *first_allowed_ip;
	struct wg_allowed_ip_rec *last_allowed_ip;
	struct wg_peer_rec *next_peer;
} wg_peer_rec;

/* One WireGuard interface, the root of a tree: first_peer/next_peer lead
 * through the peers and first_allowed_ip/next_allowed_ip through each
 * peer's allowed IPs.  The last_* pointers are kept by the reader; the
 * writer and wg_free_device never follow them.  ifindex and public_key are
 * only read. */
typedef struct wg_device_rec {
	char name[16]; /* IFNAMSIZ: at most 15 characters and a zero */
	uint32_t ifindex;
	uint32_t flags; /* enum wg_device_flags */
	wg_key_bytes public_key;
	wg_key_bytes private_key;
	uint32_t fwmark;
	uint16_t listen_port;
	struct wg_peer_rec *first_peer;
	struct wg_peer_rec *last_peer;
} wg_device_rec;

/**
 * wg_free_device - release a device tree
 * \param dev the tree, or NULL
 *
 * Releases the device record, every peer on its first_peer/next_peer list
 * and every allowed IP on their lists, wiping the device and peer records
 * (they may hold keys) before they are freed.  NULL does nothing.  Meant
 * for trees from wg_get_device; a caller's own tree may be released with
 * it only if each of its records was allocated on its own with malloc or
 * calloc.  It cannot fail.
 */
WG_API void wg_free_device(wg_device_rec *dev);

/**
 * wg_list_device_names - list the WireGuard interfaces
 *
 * Returns one heap block holding the name of every WireGuard interface of
 * the caller's network namespace, each zero-terminated, in the kernel's
 * order, the list ended by an empty name (so an empty list is a single
 * zero byte).  The caller releases it with free().  Interfaces of other
 * kinds are left out.  If the set of links changes during the listing,
 * the names gathered so far are returned: each of them was a WireGuard
 * interface while it was listed.  Needs no privilege.
 *
 * On failure it returns NULL and sets errno: ENOMEM when the list or a
 * name cannot be allocated (a listing that would be missing a name is not
 * returned), EPERM or another error the kernel answers the dump with
 * (in an error message, or in the message that ends the dump), and the
 * failures every device function may report.  errno is 0 on success.
 */
WG_API char *wg_list_device_names(void);

/**
 * wg_add_device - create a WireGuard interface
 * \param device_name name of the new interface, at most 15 characters
 *
 * Creates the link of kind "wireguard", down, with no key, port or peer.
 * Returns 0, or a negated errno: EEXIST when a link of that name exists
 * (of any kind), EOPNOTSUPP when the kernel has no link kind "wireguard"
 * (the WireGuard module is not loaded), EPERM without CAP_NET_ADMIN,
 * the name's own EINVAL and ENAMETOOLONG (nothing is sent), and the
 * failures every device function may report.
 */
WG_API int wg_add_device(const char *device_name);

/**
 * wg_del_device - delete an interface
 * \param device_name name of the interface
 *
 * Deletes the link of that name, and with it its peers and routes.  The
 * kernel deletes a link of any kind by name: pass only names of WireGuard
 * interfaces.  Returns 0, or a negated errno: ENODEV when there is no link
 * of that name, EOPNOTSUPP for a link the kernel does not delete (the
 * loopback "lo", say), EPERM without CAP_NET_ADMIN, the name's own EINVAL
 * and ENAMETOOLONG (nothing is sent), and the failures every device
 * function may report.
 */
WG_API int wg_del_device(const char *device_name);

/**
 * wg_set_device - apply a device tree to an interface
 * \param dev the tree; only read, it stays the caller's
 *
 * Sends what the flags select (see enum wg_device_flags and enum
 * wg_peer_flags) to the interface named dev->name, which must exist.  Every
 * peer of the tree is added, or changed if the interface has a peer with
 * its public key (with PEER_UPDATE_ONLY only changed, never added): its
 * allowed IPs are added to the ones it has unless PEER_REPLACE_ALLOWED_IPS
 * is set, its endpoint is set when the tree gives one.  A tree too large for one netlink message goes out in several, each
 * acknowledged before the next; they are applied one by one, so a failure
 * of a later message leaves the earlier ones applied, and another writer
 * of the same interface may come in between.
 *
 * Returns 0, or a negated errno: EINVAL for a NULL dev, the name's own
 * EINVAL and ENAMETOOLONG (nothing is sent for any of them), ENODEV when
 * no interface has that name, EOPNOTSUPP when the interface of that name is
 * not a WireGuard one, EPERM without CAP_NET_ADMIN, EINVAL for a value the
 * kernel refuses, such as an allowed IP of another family or with a cidr
 * too long for its family, the shared device function errors
 * (EPROTONOSUPPORT without the WireGuard module among them).
 */
WG_API int wg_set_device(wg_device_rec *dev);

/**
 * wg_get_device - read an interface's configuration
 * \param dev where the new tree is stored
 * \param device_name name of the interface
 *
 * On success, returns 0 and stores in *dev a new tree that the caller
 * releases with wg_free_device: every record allocated on its own and
 * zero-filled, the flags set as enum wg_device_flags and enum
 * wg_peer_flags say, keys included (private and preshared keys are
 * secrets: the caller wipes what it copies), and a peer that the kernel
 * split over several messages joined into one record.  If the interface
 * changes while it is read, it is read again, so the tree shows one state;
 * after 10 reads in a row that were all overtaken by a change it gives up
 * with EAGAIN rather than wait for as long as another program keeps
 * changing the interface.
 *
 * On failure, returns a negated errno and stores NULL in *dev (when dev is
 * not NULL): EINVAL when dev is NULL, the name's own EINVAL and
 * ENAMETOOLONG (nothing is sent for any of them), EAGAIN when the
 * interface kept changing during 10 reads (a temporary failure: try again
 * a moment later), ENODEV when no interface has that name, EOPNOTSUPP
 * when the interface of that name is not a WireGuard one, EPERM without
 * CAP_NET_ADMIN, ENXIO when the kernel reports a peer without a
 * public key, EAFNOSUPPORT when it reports an allowed IP of another family
 * or with a cidr too long for its family, and the shared device function
 * errors (EPROTONOSUPPORT without the WireGuard module among them).
 * Nothing stays allocated.
 */
WG_API int wg_get_device(wg_device_rec **dev, const char *device_name);

#ifdef __cplusplus
}
#endif

#endif
