/*
 * Device trees for tests and benchmarks, built the way wg_get_device builds
 * them: every record allocated on its own, zero-filled, so wg_free_device
 * releases them.
 */
#ifndef SAMPLE_TREE_H
#define SAMPLE_TREE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "wgctl_api.h"

namespace sample_tree {

/* A device named `name` with `peers` peers of `ips_per_peer` allowed IPs
 * each.  Peer i has a public key made from i; even peers have an IPv4
 * endpoint and a preshared key, odd ones an IPv6 endpoint and none; every
 * third peer has a keepalive.  Allowed IPs alternate IPv4 /32 and IPv6 /128. */
wg_device_rec *make_device(const char *name, size_t peers, size_t ips_per_peer);

/* A device named `name` (replacing its peers) with one peer (key only)
 * whose allowed IPs fill the
 * first set message of `budget` bytes to its very last byte, and a few more
 * that go into a second message. */
wg_device_rec *make_filling_device(const char *name, size_t budget);

/* Appends records to a tree. */
wg_peer_rec *add_peer(wg_device_rec *dev, uint32_t key_seed);
wg_allowed_ip_rec *add_ipv4(wg_peer_rec *peer, uint32_t addr, uint8_t cidr);
wg_allowed_ip_rec *add_ipv6(wg_peer_rec *peer, uint32_t tail, uint8_t cidr);

/* 32 bytes derived from `seed`, different for every seed. */
void fill_key(wg_key_bytes key, uint32_t seed);

size_t count_peers(const wg_device_rec *dev);

/* A tree owned by a test: released with wg_free_device however it ends. */
struct tree_deleter {
	void operator()(wg_device_rec *dev) const { wg_free_device(dev); }
};
using tree = std::unique_ptr<wg_device_rec, tree_deleter>;

/* A device record holding only `name`, for a test to fill in. */
tree named_device(const char *name);

} // namespace sample_tree

#endif
