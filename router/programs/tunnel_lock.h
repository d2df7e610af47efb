// Where s2s-tunnel keeps what an up installed, and the per-link lock that
// every writer of a tunnel's link holds: s2s-tunnel's up and down, and
// s2s-watch around its read and set of the peers.
#ifndef ROUTER_PROGRAMS_TUNNEL_LOCK_H
#define ROUTER_PROGRAMS_TUNNEL_LOCK_H

#include <string>

// The file of iface in the state directory (kept in RAM, as the link and
// its routes are: a power cut forgets all three together).
std::string tunnel_state_path(const char *iface);

// Whether the state directory is root's own and no one else may write to
// it (it is in /tmp, everyone's); make: create it first.
bool tunnel_state_dir_ok(bool make);

// Waits for the link's lock and takes it: its descriptor, or -1 when the
// directory is not ours (or not there and make is false), in which case
// the caller goes on without one.  The lock goes with the process, however
// it ends.
int tunnel_lock_link(const char *iface, bool make);
void tunnel_unlock_link(int fd);

#endif
