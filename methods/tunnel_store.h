/* What more than one method does with the tunnel's package: clearing its
 * peers, and the word to the cloud-service client that the tunnel changed. */
#ifndef S2S_TUNNEL_STORE_H
#define S2S_TUNNEL_STORE_H

#include "uci.h"

/* Tells the cloud-service client, a moment later, that the tunnel changed. */
inline constexpr char notify_command[] = "sleep 2; ubus call mqtt notify";

/* Makes the tunnel's package file readable and writable by its owner only,
 * before a key is committed into it: the store keeps a file's mode as it
 * finds it.  Returns false when the file is there and could not be made
 * private (or is no plain file); a missing one the store creates private. */
bool make_tunnel_file_private();

/* Loads the tunnel's package into ctx and gives it as loaded there, or
 * nullptr when the store cannot load it.  The store loads a package with
 * the first call that names it; counting the peers is the one such call
 * that changes nothing.  The UCI calls that add a section take the
 * package itself, so they need it loaded. */
uci_package *load_tunnel_package(uci_context *ctx);

/* Deletes every peer section of the tunnel's package in ctx, the last one
 * first, so each deletion leaves the lower indices naming what they named. */
void delete_peer_sections(uci_context *ctx);

#endif
