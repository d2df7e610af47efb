/*
 * The same seam as alloc_seam.cpp for a program linked with
 * -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free,--wrap=strdup,
 * --wrap=strndup: only the calls made by the objects of that link are seen,
 * not those inside libc, libstdc++ or libmnl.  So a test of the device
 * functions counts exactly their own allocations, while the scripted netlink
 * peer and the test keep allocating freely.  It also works under
 * AddressSanitizer, whose allocator sits behind the __real_ entry points.
 */
#include "alloc_seam.h"
#include "alloc_seam_counter.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <set>

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
char *__real_strdup(const char *);
char *__real_strndup(const char *, size_t);
}

namespace {

seam_counter &seam = alloc_seam_window;
seam_watch &watch = alloc_seam_watched;

/* The set lives in libstdc++'s allocator, which this link does not wrap. */
std::set<void *> &live()
{
	static std::set<void *> blocks;
	return blocks;
}

/* The size each block was asked for, whether or not a window is open. */
std::map<const void *, size_t> &sizes()
{
	static std::map<const void *, size_t> asked;
	return asked;
}

/* glibc hands out blocks a little larger than asked, and calloc zeroes the
 * whole of them: a read past the asked size would find a zero there and
 * pass.  The bytes past it are set to a non-zero pattern instead. */
void *sized(void *block, size_t size)
{
	if (!block)
		return nullptr;
	sizes()[block] = size;
	return seam_fill_slack(block, size);
}

void *track(void *block)
{
	if (block && seam.counting())
		live().insert(block);
	return block;
}

} // namespace

void alloc_seam_begin(long fail_at)
{
	live().clear();
	seam.begin(fail_at);
}

alloc_window alloc_seam_end()
{
	seam.open = false;
	return alloc_seam_now();
}

alloc_window alloc_seam_now()
{
	return alloc_window{seam.calls, static_cast<long>(live().size()), seam.injected};
}

size_t alloc_seam_size(const void *block)
{
	auto it = sizes().find(block);
	return it == sizes().end() ? 0 : it->second;
}

extern "C" {

void *__wrap_malloc(size_t size)
{
	return seam.next_fails() ? nullptr : track(sized(__real_malloc(size), size));
}

void *__wrap_calloc(size_t n, size_t size)
{
	/* calloc refuses a product that overflows, so n * size is the size. */
	return seam.next_fails() ? nullptr : track(sized(__real_calloc(n, size), n * size));
}

void *__wrap_realloc(void *old, size_t size)
{
	if (seam.next_fails())
		return nullptr;
	const bool held = watch.holds(old);
	void *block = __real_realloc(old, size);
	if (!block) {
		if (old && size == 0)
			sizes().erase(old); /* freed */
		return nullptr;
	}
	if (old)
		sizes().erase(old);
	sized(block, size);
	if (block != old && held)
		++watch.hits; /* the old block went back to the heap as it was */
	/* A block of the window that moves is still one block of the window. */
	if (old && seam.open && live().erase(old))
		live().insert(block);
	else if (!old)
		track(block);
	return block;
}

void __wrap_free(void *block)
{
	if (block && seam.open)
		live().erase(block);
	if (block)
		sizes().erase(block);
	watch.freeing(block);
	__real_free(block);
}

char *__wrap_strdup(const char *s)
{
	return seam.next_fails() ? nullptr : static_cast<char *>(track(sized(__real_strdup(s), std::strlen(s) + 1)));
}

char *__wrap_strndup(const char *s, size_t n)
{
	return seam.next_fails() ? nullptr
				 : static_cast<char *>(track(sized(__real_strndup(s, n), strnlen(s, n) + 1)));
}

} // extern "C"
