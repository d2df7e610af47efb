/* The text that "wg show IFACE" prints for a device tree. */
#ifndef ROUTER_PROGRAMS_WG_FORMAT_H
#define ROUTER_PROGRAMS_WG_FORMAT_H

#include <cstdint>
#include <ctime>
#include <string>

#include "wgctl_api.h"

/* The interface block, then one block per peer.  Private and preshared keys
 * are only ever shown as "(hidden)".  now is the wall-clock second that the
 * handshake ages are counted from. */
std::string wg_format_device(const wg_device_rec &dev, time_t now);

/* "1 hour, 2 minutes, 3 seconds"; "0 seconds" for 0. */
std::string wg_format_duration(uint64_t seconds);
/* "512 B", "1.50 KiB", "3.00 MiB", ... */
std::string wg_format_bytes(uint64_t bytes);
/* "203.0.113.1:51820", "[2001:db8::1]:51820"; "" for no endpoint. */
std::string wg_format_endpoint(const wg_endpoint_rec &ep);

#endif
