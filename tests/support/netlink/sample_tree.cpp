#include "sample_tree.h"

#include "device_tree.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace sample_tree {

void fill_key(wg_key_bytes key, uint32_t seed)
{
	uint32_t x = seed * 2654435761u + 1;
	for (size_t i = 0; i < sizeof(wg_key_bytes); ++i) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		key[i] = static_cast<uint8_t>(x);
	}
	memcpy(key, &seed, sizeof seed); /* distinct whatever the mixing does */
}

wg_peer_rec *add_peer(wg_device_rec *dev, uint32_t key_seed)
{
	wg_peer_rec *peer = tree_append_peer(dev);
	fill_key(peer->public_key, key_seed);
	peer->flags = PEER_HAS_PUBLIC_KEY;
	return peer;
}

namespace {

wg_allowed_ip_rec *add_ip(wg_peer_rec *peer, uint16_t family, uint8_t cidr)
{
	wg_allowed_ip_rec *ip = tree_append_allowed_ip(peer);
	ip->family = family;
	ip->cidr = cidr;
	return ip;
}

} // namespace

wg_allowed_ip_rec *add_ipv4(wg_peer_rec *peer, uint32_t addr, uint8_t cidr)
{
	wg_allowed_ip_rec *ip = add_ip(peer, AF_INET, cidr);
	ip->ip4.s_addr = htonl(addr);
	return ip;
}

wg_allowed_ip_rec *add_ipv6(wg_peer_rec *peer, uint32_t tail, uint8_t cidr)
{
	wg_allowed_ip_rec *ip = add_ip(peer, AF_INET6, cidr);
	ip->ip6.s6_addr[0] = 0xfd;
	const uint32_t be = htonl(tail);
	memcpy(&ip->ip6.s6_addr[12], &be, sizeof be);
	return ip;
}

wg_device_rec *make_device(const char *name, size_t peers, size_t ips_per_peer)
{
	auto *dev = static_cast<wg_device_rec *>(calloc(1, sizeof(wg_device_rec)));
	strncpy(dev->name, name, sizeof dev->name - 1);
	dev->ifindex = 7;
	dev->listen_port = 51820;
	dev->fwmark = 0x51;
	fill_key(dev->private_key, 0xdead0001);
	fill_key(dev->public_key, 0xdead0002);
	dev->flags = DEV_HAS_PRIVATE_KEY | DEV_HAS_PUBLIC_KEY | DEV_HAS_LISTEN_PORT | DEV_HAS_FWMARK |
		     DEV_REPLACE_PEERS;
	for (size_t i = 0; i < peers; ++i) {
		const uint32_t n = static_cast<uint32_t>(i);
		wg_peer_rec *peer = add_peer(dev, n);
		if (i % 2 == 0) {
			peer->flags |= PEER_HAS_PRESHARED_KEY;
			fill_key(peer->preshared_key, n + 0x10000000u);
			peer->endpoint.addr4.sin_family = AF_INET;
			peer->endpoint.addr4.sin_port = htons(static_cast<uint16_t>(10000 + i % 50000));
			peer->endpoint.addr4.sin_addr.s_addr = htonl(0xc6336400u + n);
		} else {
			peer->endpoint.addr6.sin6_family = AF_INET6;
			peer->endpoint.addr6.sin6_port = htons(51820);
			peer->endpoint.addr6.sin6_addr.s6_addr[0] = 0x20;
			peer->endpoint.addr6.sin6_addr.s6_addr[1] = 0x01;
			memcpy(&peer->endpoint.addr6.sin6_addr.s6_addr[12], &n, sizeof n);
		}
		if (i % 3 == 0) {
			peer->flags |= PEER_HAS_KEEPALIVE;
			peer->keepalive_interval = 25;
		}
		peer->flags |= PEER_REPLACE_ALLOWED_IPS;
		for (size_t j = 0; j < ips_per_peer; ++j) {
			const uint32_t k = n * static_cast<uint32_t>(ips_per_peer) + static_cast<uint32_t>(j);
			if (j % 2 == 0)
				add_ipv4(peer, 0x0a000000u + k, 32);
			else
				add_ipv6(peer, k, 128);
		}
	}
	return dev;
}

wg_device_rec *make_filling_device(const char *name, size_t budget)
{
	auto *dev = static_cast<wg_device_rec *>(calloc(1, sizeof(wg_device_rec)));
	strncpy(dev->name, name, sizeof dev->name - 1);
	dev->flags = DEV_REPLACE_PEERS;
	wg_peer_rec *peer = add_peer(dev, 1);
	/* Netlink and generic headers, the name, the device's flags, the peers
	 * nest, the peer element with its key and the allowed-IPs nest; then
	 * each allowed IP: 40 bytes for IPv6 (nest, family, address, prefix),
	 * 28 for IPv4. */
	const size_t head = 16 + 4 + ((4 + strlen(dev->name) + 1 + 3) & ~size_t{3}) + 8 + 4 + 4 + 36 + 4;
	size_t rest = budget - head, ipv4 = 0;
	while (rest % 40 != 0) {
		rest -= 28;
		++ipv4;
	}
	uint32_t k = 0;
	for (size_t i = 0; i < rest / 40; ++i)
		add_ipv6(peer, k++, 128);
	for (size_t i = 0; i < ipv4 + 8; ++i)
		add_ipv4(peer, 0x0a000000u + k++, 32);
	return dev;
}

tree named_device(const char *name)
{
	auto *dev = static_cast<wg_device_rec *>(calloc(1, sizeof(wg_device_rec)));
	strncpy(dev->name, name, sizeof dev->name - 1);
	return tree(dev);
}

size_t count_peers(const wg_device_rec *dev)
{
	size_t n = 0;
	for (const wg_peer_rec *p = dev->first_peer; p; p = p->next_peer)
		++n;
	return n;
}

} // namespace sample_tree
