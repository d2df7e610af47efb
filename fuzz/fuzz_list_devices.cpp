/*
 * wg_list_device_names on rtnetlink replies from the scripted peer.  A
 * listing that succeeds is a block of at least one buffer's size holding
 * non-empty names that each came from the replies, ended by an empty name,
 * and zero from there to the end of the block; one that fails gives null and
 * a cause.  Either way no socket stays open (and the sanitizer's leak check
 * sees every record released).
 */
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "netlink_script.h"
#include "wgctl_internal.h"

namespace {

void check_listing(const uint8_t *data, size_t size, const char *names)
{
	const size_t block = malloc_usable_size(const_cast<char *>(names));
	if (block < wgctl_buffer_size())
		abort();
	size_t at = 0;
	while (at < block && names[at]) {
		const size_t len = strnlen(names + at, block - at);
		if (at + len >= block)
			abort(); /* the last name runs into the end of the block */
		if (!netlink_script::in_input(data, size, names + at, len))
			abort();
		at += len + 1;
	}
	for (; at < block; ++at)
		if (names[at])
			abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!netlink_script::begin_run(data, size))
		return 0;
	char *names = wg_list_device_names();
	if (scripted_peer::open_sockets() != 0 || scripted_peer::requests().size() != 1)
		abort();
	if (names) {
		if (errno != 0)
			abort();
		check_listing(data, size, names);
		free(names);
	} else if (errno <= 0) {
		abort();
	}
	scripted_peer::reset();
	return 0;
}
