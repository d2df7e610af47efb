/* Releasing a device tree handed out by wg_get_device (or built the same way). */
#include "s2s_internal.h"
#include "wgctl_api.h"

#include <cstdlib>
#include <cstring>

namespace {

void free_allowed_ips(wg_allowed_ip_rec *ip)
{
	while (ip) {
		wg_allowed_ip_rec *next = ip->next_allowed_ip;
		free(ip);
		ip = next;
	}
}

} // namespace

/* The tails are never followed: only the first/next chain owns the records.
 * Device and peer records may hold a private or preshared key, so they are
 * wiped before the heap gets them back. */
extern "C" WG_API void wg_free_device(wg_device_rec *dev)
{
	if (!dev)
		return;
	wg_peer_rec *peer = dev->first_peer;
	while (peer) {
		wg_peer_rec *next = peer->next_peer;
		free_allowed_ips(peer->first_allowed_ip);
		secure_wipe(peer, sizeof *peer);
		free(peer);
		peer = next;
	}
	secure_wipe(dev, sizeof *dev);
	free(dev);
}
