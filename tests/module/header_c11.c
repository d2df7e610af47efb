/* The public header must stand on its own in strict C11. */
#include "wgctl_api.h"

int main(void)
{
	wg_device_rec dev = {0};
	wg_peer_rec peer = {0};
	wg_allowed_ip_rec ip = {0};
	ip.family = AF_INET;
	peer.first_allowed_ip = &ip;
	dev.first_peer = &peer;
	return dev.first_peer->first_allowed_ip->family == AF_INET ? 0 : 1;
}
