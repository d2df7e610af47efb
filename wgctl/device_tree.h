/*
 * Growing a device tree at its tails: the one way its records are made and
 * linked in, by the reader here and by every other builder of a tree (the
 * tunnel's service, the tests).  Header only: nothing of it is exported
 * from libs2s.so, and each user compiles its own copy.
 *
 * A record is linked in as soon as it is made and before it is filled, so
 * that a builder that fails half-way leaves every record reachable for
 * wg_free_device.
 */
#ifndef WGCTL_DEVICE_TREE_H
#define WGCTL_DEVICE_TREE_H

#include <errno.h>
#include <stdlib.h>

#include "wgctl_api.h"

/* A new zero-filled peer at the end of dev's peers, or null (errno ENOMEM)
 * when it cannot be allocated. */
inline wg_peer_rec *tree_append_peer(wg_device_rec *dev)
{
	auto *peer = static_cast<wg_peer_rec *>(calloc(1, sizeof(wg_peer_rec)));
	if (!peer) {
		errno = ENOMEM;
		return nullptr;
	}
	if (dev->last_peer)
		dev->last_peer->next_peer = peer;
	else
		dev->first_peer = peer;
	dev->last_peer = peer;
	return peer;
}

/* A new zero-filled allowed IP at the end of the peer's, or null (errno
 * ENOMEM) when it cannot be allocated. */
inline wg_allowed_ip_rec *tree_append_allowed_ip(wg_peer_rec *peer)
{
	auto *ip = static_cast<wg_allowed_ip_rec *>(calloc(1, sizeof(wg_allowed_ip_rec)));
	if (!ip) {
		errno = ENOMEM;
		return nullptr;
	}
	if (peer->last_allowed_ip)
		peer->last_allowed_ip->next_allowed_ip = ip;
	else
		peer->first_allowed_ip = ip;
	peer->last_allowed_ip = ip;
	return ip;
}

#endif
