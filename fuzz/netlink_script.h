/*
 * What the netlink fuzz targets share: the input becomes the scripted peer's
 * receive queue.  After the first byte (the target's own options) the input
 * is a run of records, each a 16-bit little-endian length and then that many
 * bytes (fewer at the end of the input) as one datagram.  A length with the
 * top bit set is no datagram but a receive that fails, its errno picked from
 * a short table by the low bits.  Bit 0 of the options byte asks the peer to
 * give every message the latest request's sequence number and the socket's
 * port id, as the kernel does; without it the messages arrive as written, so
 * both the checks of those numbers and what lies past them are reached.
 */
#ifndef S2S_FUZZ_NETLINK_SCRIPT_H
#define S2S_FUZZ_NETLINK_SCRIPT_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "scripted_peer.h"
#include "wgctl_internal.h"

namespace netlink_script {

constexpr uint8_t opt_stamp = 1;

/* Longer inputs are not worth a run. */
constexpr size_t max_input = 65536;

/* Queues the records of the input; returns the options byte (0 when the
 * input is empty). */
inline uint8_t queue(const uint8_t *data, size_t size)
{
	static const int failures[] = {EINTR, ENOBUFS, EAGAIN, ENOSPC, EPERM, EBADF, ENOMEM};
	if (size == 0)
		return 0;
	const uint8_t options = data[0];
	size_t at = 1;
	while (at + 2 <= size) {
		const uint16_t len = (uint16_t)(data[at] | data[at + 1] << 8);
		at += 2;
		if (len & 0x8000) {
			scripted_peer::reply_failure(failures[len % (sizeof failures / sizeof failures[0])]);
			continue;
		}
		const size_t n = len < size - at ? len : size - at;
		/* The peer stamps along libmnl's walk, which a message length of
		 * 2 GiB or more runs off the datagram: such a datagram is handed
		 * over as written, for the code under test to refuse. */
		const bool stamp = (options & opt_stamp) && wgctl_reply_walkable(data + at, n);
		scripted_peer::reply(scripted_peer::bytes(data + at, data + at + n), stamp);
		at += n;
	}
	return options;
}

/* Starts a run whose call must leave a cause of its own when it fails: the
 * peer emptied, the input's records queued and errno cleared.  False for an
 * input longer than max_input. */
inline bool begin_run(const uint8_t *data, size_t size)
{
	if (size > max_input)
		return false;
	scripted_peer::reset();
	queue(data, size);
	errno = 0;
	return true;
}

/* True when `needle` occurs in the input (names, ids and keys read back must
 * have come from it). */
inline bool in_input(const uint8_t *data, size_t size, const void *needle, size_t len)
{
	return len == 0 || memmem(data, size, needle, len) != nullptr;
}

} // namespace netlink_script

#endif
