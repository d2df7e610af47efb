/*
 * wg_get_device on generic-netlink replies from the scripted peer.  Bit 1 of
 * the options byte puts a correct family lookup in front of the input's
 * datagrams, so that the fuzzer spends its time on the dump; the bits above
 * it pick a message size for the round trip below.
 *
 * A read that fails leaves a null slot, a cause in errno and nothing open or
 * allocated.  A read that succeeds gives a sound tree: tails that are the
 * true tails, every peer with its public key, no two neighbouring peers with
 * the same key (split parts are joined), only allowed IPs of a known family
 * and prefix length, a terminated name.  That tree, dumped again the way the
 * kernel splits a dump into messages, must read back as the same tree.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "netlink_script.h"
#include "wgctl_internal.h"

namespace {

constexpr uint8_t opt_family = 2;

bool zero(const void *p, size_t n)
{
	const auto *b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; ++i)
		if (b[i])
			return false;
	return true;
}

size_t endpoint_len(const wg_endpoint_rec &e)
{
	switch (e.addr.sa_family) {
	case AF_INET:
		return sizeof e.addr4;
	case AF_INET6:
		return sizeof e.addr6;
	default:
		return 0;
	}
}

void check_allowed_ips(const wg_peer_rec &peer)
{
	const wg_allowed_ip_rec *last = nullptr;
	for (const wg_allowed_ip_rec *ip = peer.first_allowed_ip; ip; ip = ip->next_allowed_ip) {
		if (!(ip->family == AF_INET && ip->cidr <= 32) && !(ip->family == AF_INET6 && ip->cidr <= 128))
			abort();
		last = ip;
	}
	if (peer.last_allowed_ip != last)
		abort();
}

void check_tree(const wg_device_rec &dev)
{
	if (dev.name[15] != '\0')
		abort();
	if (dev.flags & ~(uint32_t)(DEV_HAS_PRIVATE_KEY | DEV_HAS_PUBLIC_KEY))
		abort();
	const wg_peer_rec *last = nullptr;
	for (const wg_peer_rec *p = dev.first_peer; p; p = p->next_peer) {
		if (!(p->flags & PEER_HAS_PUBLIC_KEY))
			abort();
		if (p->flags & ~(uint32_t)(PEER_HAS_PUBLIC_KEY | PEER_HAS_PRESHARED_KEY))
			abort();
		if (!(p->flags & PEER_HAS_PRESHARED_KEY) && !zero(p->preshared_key, 32))
			abort();
		if (p->next_peer && memcmp(p->public_key, p->next_peer->public_key, 32) == 0)
			abort();
		const sa_family_t family = p->endpoint.addr.sa_family;
		if (family != 0 && family != AF_INET && family != AF_INET6)
			abort();
		check_allowed_ips(*p);
		last = p;
	}
	if (dev.last_peer != last)
		abort();
}

/* What a dump of `a` carries must come back in `b`.  The dump names the
 * device's keys only when it has a private key, always carries a preshared
 * key (all zero for none), and sends 4 address bytes for an IPv4 allowed IP
 * and 16 for any other. */
void expect_same(const wg_device_rec &a, const wg_device_rec &b)
{
	if (strcmp(a.name, b.name) != 0 || a.ifindex != b.ifindex || a.fwmark != b.fwmark ||
	    a.listen_port != b.listen_port)
		abort();
	const bool keys = a.flags & DEV_HAS_PRIVATE_KEY;
	if (b.flags != (keys ? (uint32_t)(DEV_HAS_PRIVATE_KEY | DEV_HAS_PUBLIC_KEY) : 0))
		abort();
	if (keys && (memcmp(a.private_key, b.private_key, 32) || memcmp(a.public_key, b.public_key, 32)))
		abort();
	const wg_peer_rec *p = a.first_peer, *q = b.first_peer;
	for (; p && q; p = p->next_peer, q = q->next_peer) {
		const uint32_t psk = zero(p->preshared_key, 32) ? 0 : PEER_HAS_PRESHARED_KEY;
		if (q->flags != (PEER_HAS_PUBLIC_KEY | psk))
			abort();
		if (memcmp(p->public_key, q->public_key, 32) || memcmp(p->preshared_key, q->preshared_key, 32))
			abort();
		const size_t ep = endpoint_len(p->endpoint);
		if (endpoint_len(q->endpoint) != ep || memcmp(&p->endpoint, &q->endpoint, ep))
			abort();
		if (memcmp(&p->last_handshake_time, &q->last_handshake_time, sizeof p->last_handshake_time) ||
		    p->rx_bytes != q->rx_bytes || p->tx_bytes != q->tx_bytes ||
		    p->keepalive_interval != q->keepalive_interval)
			abort();
		const wg_allowed_ip_rec *i = p->first_allowed_ip, *j = q->first_allowed_ip;
		for (; i && j; i = i->next_allowed_ip, j = j->next_allowed_ip) {
			const size_t len = i->family == AF_INET ? 4 : 16;
			if (i->family != j->family || i->cidr != j->cidr || memcmp(&i->ip6, &j->ip6, len))
				abort();
		}
		if (i || j)
			abort();
	}
	if (p || q)
		abort();
}

/* 0 or the result; the slot and errno checked on both paths. */
int read_checked(wg_device_rec **dev)
{
	*dev = reinterpret_cast<wg_device_rec *>(1);
	errno = 12345;
	const int r = wg_get_device(dev, "wg1");
	if (scripted_peer::open_sockets() != 0)
		abort();
	if (r == 0) {
		if (!*dev || errno != 0)
			abort();
		check_tree(**dev);
	} else if (r > 0 || errno != -r || *dev) {
		abort();
	}
	return r;
}

void round_trip(const wg_device_rec &dev, size_t budget)
{
	scripted_peer::reset();
	scripted_peer::reply_family();
	for (scripted_peer::bytes &d : scripted_peer::device_dump(dev, budget))
		scripted_peer::reply(std::move(d));
	wg_device_rec *again = nullptr;
	if (read_checked(&again) != 0)
		abort();
	expect_same(dev, *again);
	wg_free_device(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > netlink_script::max_input)
		return 0;
	scripted_peer::reset();
	if (size && (data[0] & opt_family))
		scripted_peer::reply_family();
	const uint8_t options = netlink_script::queue(data, size);

	wg_device_rec *dev = nullptr;
	if (read_checked(&dev) == 0) {
		/* From 512 bytes, where a message holds the device and one whole
		 * peer, up to the receive buffer. */
		size_t budget = 512 + (size_t)(options >> 2) * 64;
		if (budget > wgctl_buffer_size())
			budget = wgctl_buffer_size();
		round_trip(*dev, budget);
		wg_free_device(dev);
	}
	scripted_peer::reset();
	return 0;
}
