/*
 * Where s2s-tunnel keeps what an up installed, and the per-link lock that
 * every writer of a tunnel's link holds: s2s-tunnel's up and down, and
 * s2s-watch around its read and set of the peers.
 */
#ifndef ROUTER_PROGRAMS_TUNNEL_LOCK_H
#define ROUTER_PROGRAMS_TUNNEL_LOCK_H

#include <string>

/* The file of iface in the router's run directory for our programs, /tmp/s2s
 * (kept in RAM, as the link and its routes are: a power cut forgets all
 * three together). */
std::string tunnel_state_path(const char *iface);

/* Whether the run directory is root's own and no one else may write to it
 * (it is in /tmp, everyone's); made first when it is not there.  Says why
 * once when it is not. */
bool tunnel_state_dir_ok();

/* Waits for the link's lock and takes it: its descriptor, or -1 (said on
 * standard error) when the directory is not root's own or the lock cannot
 * be had, and then nothing may be done.  The lock goes with the process,
 * however it ends. */
int tunnel_lock_link(const char *iface);
void tunnel_unlock_link(int fd);

#endif
