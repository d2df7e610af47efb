/*
 * Random keys from the kernel's random pool.
 *
 * getrandom(2) waits until the pool has been seeded once after boot; reading
 * /dev/urandom does not, and on a router's first boot, with little entropy
 * gathered yet, two routers of one model could then make the same key.  So
 * the device is read only on a kernel without the call (ENOSYS: before
 * Linux 3.17).
 *
 * These functions have no way to report a failure, and a key left holding
 * whatever the caller's buffer held before would be a weak secret that
 * nobody notices.  So if the pool cannot be read, the process ends with a
 * message instead of returning.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "secure_wipe.h"
#include "wgctl_api.h"

static const char random_device[] = "/dev/urandom";

/* caller is the exported function that was called, so the message names
 * what the program asked for; what says what failed. */
[[noreturn]] static void random_failure(const char *caller, const char *what, int err, wg_key_bytes key)
{
	secure_wipe(key, sizeof(wg_key_bytes));
	dprintf(STDERR_FILENO, "%s: %s: %s\n", caller, what, err ? strerror(err) : "unexpected end of file");
	abort();
}

/* Fills the key with getrandom, continuing short answers where they
 * stopped and repeating calls cut short by a signal.  false when the kernel
 * has no such call; nothing has been filled then. */
static bool fill_from_getrandom(const char *caller, wg_key_bytes key)
{
	size_t filled = 0;

	while (filled < sizeof(wg_key_bytes)) {
		ssize_t n = getrandom(key + filled, sizeof(wg_key_bytes) - filled, 0);

		if (n > 0)
			filled += (size_t)n;
		else if (n < 0 && errno == ENOSYS && filled == 0)
			return false;
		else if (n == 0 || errno != EINTR)
			random_failure(caller, "getrandom failed", n ? errno : 0, key);
	}
	return true;
}

static int open_random_device(const char *caller, wg_key_bytes key)
{
	int fd;

	do
		fd = open(random_device, O_RDONLY);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		random_failure(caller, "cannot open /dev/urandom", errno, key);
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
			random_failure(caller, "cannot read /dev/urandom", 0, key);
		else if (errno != EINTR)
			random_failure(caller, "cannot read /dev/urandom", errno, key);
	}
}

static void random_key(const char *caller, wg_key_bytes key)
{
	if (fill_from_getrandom(caller, key))
		return;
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
