/* What more than one method does with the tunnel's package: clearing its
 * peers, and the word to the cloud-service client that the tunnel changed. */
#ifndef S2S_TUNNEL_STORE_H
#define S2S_TUNNEL_STORE_H

#include "uci.h"

/* Tells the cloud-service client, a moment later, that the tunnel changed. */
constexpr char notify_command[] = "sleep 2; ubus call mqtt notify";

/* Deletes every peer section of the tunnel's package in ctx, the last one
 * first, so each deletion leaves the lower indices naming what they named. */
void delete_peer_sections(uci_context *ctx);

#endif
