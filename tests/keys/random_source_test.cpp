/*
 * The random source as the key functions see it.  This executable defines
 * getrandom(), open() and read() itself, so the key code linked into it
 * calls these; they forward to the C library unless a test has armed the
 * fake, which then records what was asked and shapes what the kernel's call
 * and the device deliver.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wgctl_api.h"

namespace {

struct fake_device {
	bool armed;
	/* getrandom: fails with this at the call numbered getrandom_fail_at
	 * (counted from 0; ENOSYS is a kernel without the call), at most
	 * getrandom_max bytes a call (0 for no limit), every odd call cut
	 * short by a signal if getrandom_interrupt is set. */
	int getrandom_errno;
	int getrandom_fail_at;
	size_t getrandom_max;
	bool getrandom_interrupt;
	std::vector<size_t> getrandom_asked;
	std::vector<unsigned> getrandom_flags;

	int open_errno;      /* open fails with this, unless 0 */
	size_t max_per_read; /* deliver at most this many bytes per read, 0 for no limit */
	int fail_read_at;    /* this read (counted from 0) fails with read_errno ... */
	int read_errno;      /* ... or, if 0, reports end of file */
	int interrupt_every; /* every other read (odd numbers) is cut short by a signal, if set */

	int opens;
	std::string path;
	int flags;
	int fd;
	std::vector<size_t> asked; /* count asked for by each read */
};

fake_device fake;

using open_fn = int (*)(const char *, int, ...);
using read_fn = ssize_t (*)(int, void *, size_t);
using getrandom_fn = ssize_t (*)(void *, size_t, unsigned);

open_fn real_open()
{
	static open_fn fn = (open_fn)dlsym(RTLD_NEXT, "open");
	return fn;
}

read_fn real_read()
{
	static read_fn fn = (read_fn)dlsym(RTLD_NEXT, "read");
	return fn;
}

getrandom_fn real_getrandom()
{
	static getrandom_fn fn = (getrandom_fn)dlsym(RTLD_NEXT, "getrandom");
	return fn;
}

} // namespace

extern "C" ssize_t getrandom(void *buf, size_t count, unsigned flags)
{
	if (!fake.armed)
		return real_getrandom()(buf, count, flags);
	int n = (int)fake.getrandom_asked.size();
	fake.getrandom_asked.push_back(count);
	fake.getrandom_flags.push_back(flags);
	if (fake.getrandom_errno && (fake.getrandom_errno == ENOSYS || n == fake.getrandom_fail_at)) {
		errno = fake.getrandom_errno;
		return -1;
	}
	if (fake.getrandom_interrupt && n % 2 == 1) {
		errno = EINTR;
		return -1;
	}
	if (fake.getrandom_max && count > fake.getrandom_max)
		count = fake.getrandom_max;
	return real_getrandom()(buf, count, flags);
}

extern "C" int open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	if (flags & (O_CREAT | O_TMPFILE)) {
		va_list ap;
		va_start(ap, flags);
		mode = va_arg(ap, mode_t);
		va_end(ap);
	}
	if (!fake.armed || strcmp(path, "/dev/urandom") != 0)
		return real_open()(path, flags, mode);
	fake.opens++;
	fake.path = path;
	fake.flags = flags;
	if (fake.open_errno) {
		errno = fake.open_errno;
		return -1;
	}
	fake.fd = real_open()(path, flags, mode);
	return fake.fd;
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
	if (!fake.armed || fd != fake.fd)
		return real_read()(fd, buf, count);
	int n = (int)fake.asked.size();
	fake.asked.push_back(count);
	if (n == fake.fail_read_at) {
		errno = fake.read_errno;
		return fake.read_errno ? -1 : 0;
	}
	if (fake.interrupt_every && n % 2 == 1) {
		errno = EINTR;
		return -1;
	}
	if (fake.max_per_read && count > fake.max_per_read)
		count = fake.max_per_read;
	return real_read()(fd, buf, count);
}

namespace {

class RandomSource : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake = fake_device{};
		fake.fd = -1;
		fake.fail_read_at = -1;
		fake.getrandom_fail_at = -1;
		fake.armed = true;
	}
	void TearDown() override { fake.armed = false; }

	static bool fd_is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }
};

/* The device is read only on a kernel without getrandom. */
class RandomDevice : public RandomSource {
protected:
	void SetUp() override
	{
		RandomSource::SetUp();
		fake.getrandom_errno = ENOSYS;
	}
};

/* The kernel's call, which waits for a seeded pool, is the source: with
 * flags 0 (not GRND_NONBLOCK, not GRND_INSECURE), its short answers
 * continued and its interrupted calls repeated, and the device never opened. */
TEST_F(RandomSource, GetrandomFillsTheKeyWithoutTheDevice)
{
	fake.getrandom_max = 5;
	fake.getrandom_interrupt = true;
	wg_key_bytes key;
	wg_generate_private_key(key);

	const std::vector<size_t> expected = {32, 27, 27, 22, 22, 17, 17, 12, 12, 7, 7, 2, 2};
	EXPECT_EQ(fake.getrandom_asked, expected);
	for (unsigned flags : fake.getrandom_flags)
		EXPECT_EQ(flags, 0u);
	EXPECT_EQ(fake.opens, 0);
	EXPECT_EQ(key[0] & 0x07, 0);
	EXPECT_EQ(key[31] & 0xC0, 0x40);
}

/* A first call cut short by a signal is simply repeated: the device is
 * not opened, though nothing has been filled yet. */
TEST_F(RandomSource, InterruptedFirstCallIsRepeatedWithoutTheDevice)
{
	fake.getrandom_errno = EINTR;
	fake.getrandom_fail_at = 0;
	wg_key_bytes key;
	wg_generate_preshared_key(key);

	EXPECT_EQ(fake.getrandom_asked, (std::vector<size_t>{32, 32}));
	EXPECT_EQ(fake.opens, 0);
}

/* A getrandom that fails for another reason than its absence ends the
 * process: the device, which does not wait for the pool, is no stand-in.
 * That holds for a first call refused before any byte was filled (a
 * sandbox's filter, say) as much as for a later one. */
TEST_F(RandomSource, GetrandomFailureEndsTheProcessWithoutTheDevice)
{
	struct {
		int err, fail_at;
		const char *message;
	} cases[] = {
		{EFAULT, 1, "^wg_generate_preshared_key: getrandom failed: Bad address"},
		{EPERM, 0, "^wg_generate_preshared_key: getrandom failed: Operation not permitted"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		fake.getrandom_errno = c.err;
		fake.getrandom_fail_at = c.fail_at;
		fake.getrandom_max = 4;
		wg_key_bytes key;
		EXPECT_DEATH(wg_generate_preshared_key(key), c.message);
	}
}

TEST_F(RandomDevice, OneBytePerReadStillFillsTheKey)
{
	fake.max_per_read = 1;
	wg_key_bytes key;
	memset(key, 0, sizeof(key));
	wg_generate_preshared_key(key);

	ASSERT_EQ(fake.asked.size(), 32u);
	for (size_t i = 0; i < 32; ++i)
		EXPECT_EQ(fake.asked[i], 32 - i) << "read " << i;
	EXPECT_EQ(fake.opens, 1);
	EXPECT_EQ(fake.path, "/dev/urandom");
	EXPECT_EQ(fake.flags, O_RDONLY);
	EXPECT_FALSE(fd_is_open(fake.fd));
}

/* Odd reads are interrupted and the even ones deliver 5 bytes: the key is
 * filled after 7 good reads (35 bytes asked, capped by what is missing). */
TEST_F(RandomDevice, InterruptedReadsAreRepeated)
{
	fake.max_per_read = 5;
	fake.interrupt_every = 1;
	wg_key_bytes key;
	wg_generate_private_key(key);

	const std::vector<size_t> expected = {32, 27, 27, 22, 22, 17, 17, 12, 12, 7, 7, 2, 2};
	EXPECT_EQ(fake.asked, expected);
	EXPECT_FALSE(fd_is_open(fake.fd));
	EXPECT_EQ(key[0] & 0x07, 0);
	EXPECT_EQ(key[31] & 0xC0, 0x40);
}

/* With no way to report failure, the functions end the process rather than
 * hand back a key that did not come from the device. */
TEST_F(RandomDevice, DeviceFailureEndsTheProcess)
{
	struct {
		const char *name;
		int open_errno, fail_read_at, read_errno;
		const char *message;
	} cases[] = {
		{"open fails", ENOENT, -1, 0, "cannot open /dev/urandom: No such file or directory"},
		{"first read fails", 0, 0, EIO, "cannot read /dev/urandom: Input/output error"},
		{"later read fails", 0, 3, EIO, "cannot read /dev/urandom: Input/output error"},
		{"end of file", 0, 2, 0, "cannot read /dev/urandom: unexpected end of file"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake.open_errno = c.open_errno;
		fake.fail_read_at = c.fail_read_at;
		fake.read_errno = c.read_errno;
		fake.max_per_read = 4;
		wg_key_bytes key;
		/* The message names the function the program called. */
		EXPECT_DEATH(wg_generate_preshared_key(key),
			     std::string("^wg_generate_preshared_key: ") + c.message);
		EXPECT_DEATH(wg_generate_private_key(key),
			     std::string("^wg_generate_private_key: ") + c.message);
	}
}

} // namespace
