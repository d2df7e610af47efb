/*
 * Random keys from /dev/urandom.
 *
 * These functions have no way to report a failure, and a key left holding
 * whatever the caller's buffer held before would be a weak secret that
 * nobody notices.  So if the device cannot be opened or read, the process
 * ends with a message instead of returning.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "secure_wipe.h"
#include "wgctl_api.h"

static const char random_device[] = "/dev/urandom";

/* caller is the exported function that was called, so the message names
 * what the program asked for. */
[[noreturn]] static void random_failure(const char *caller, const char *what, int err,
					wg_key_bytes key)
{
	secure_wipe(key, sizeof(wg_key_bytes));
	fprintf(stderr, "%s: cannot %s %s: %s\n", caller, what, random_device,
		err ? strerror(err) : "unexpected end of file");
	abort();
}

static int open_random_device(const char *caller, wg_key_bytes key)
{
	int fd;

	do
		fd = open(random_device, O_RDONLY);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		random_failure(caller, "open", errno, key);
	return fd;
}

/* Short reads are continued where they stopped, asking only for what is
 * still missing; a read cut short by a signal is simply repeated. */
static void fill_from_device(const char *caller, int fd, wg_key_bytes key)
{
	size_t filled = 0;

	while (filled < sizeof(wg_key_bytes)) {
		ssize_t n = read(fd, key + filled, sizeof(wg_key_bytes) - filled);

		if (n > 0)
			filled += (size_t)n;
		else if (n == 0)
			random_failure(caller, "read", 0, key);
		else if (errno != EINTR)
			random_failure(caller, "read", errno, key);
	}
}

static void random_key(const char *caller, wg_key_bytes key)
{
	int fd = open_random_device(caller, key);

	fill_from_device(caller, fd, key);
	close(fd);
}

extern "C" WG_API void wg_generate_preshared_key(wg_key_bytes preshared_key)
{
	random_key(__func__, preshared_key);
}

extern "C" WG_API void wg_generate_private_key(wg_key_bytes private_key)
{
	random_key(__func__, private_key);
	private_key[31] = (private_key[31] & 0x3F) | 0x40;
	private_key[0] &= 0xF8;
}
