/*
 * The replaced allocator: glibc's own underneath (its __libc_* entry points),
 * with counting and one chosen failure while a window is open.  glibc routes
 * its internal allocations (strdup, fopen, getline, ...) through whatever
 * malloc the program provides, so those are seen as well.
 */
#include "alloc_seam.h"
#include "alloc_seam_counter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

/* Blocks allocated inside the window: an open-addressing set of addresses.
 * Fixed storage, since the set must not allocate itself. */
constexpr size_t slots = size_t{1} << 18;
uintptr_t live[slots];
constexpr uintptr_t empty = 0, gone = 1;
long live_count;
bool live_overflow;

seam_counter &seam = alloc_seam_window;
seam_watch &watch = alloc_seam_watched;

size_t slot_of(uintptr_t p)
{
	return static_cast<size_t>((p >> 4) * 0x9e3779b97f4a7c15ull) & (slots - 1);
}

void remember(void *block)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(block);
	for (size_t i = slot_of(p), n = 0; n < slots; i = (i + 1) & (slots - 1), ++n) {
		if (live[i] == empty || live[i] == gone) {
			live[i] = p;
			++live_count;
			return;
		}
	}
	live_overflow = true;
}

bool forget(void *block)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(block);
	for (size_t i = slot_of(p), n = 0; n < slots; i = (i + 1) & (slots - 1), ++n) {
		if (live[i] == empty)
			return false;
		if (live[i] == p) {
			live[i] = gone;
			--live_count;
			return true;
		}
	}
	return false;
}

void *track(void *block)
{
	if (block && seam.counting())
		remember(block);
	return block;
}

} // namespace

void alloc_seam_begin(long fail_at)
{
	std::memset(live, 0, sizeof live);
	live_count = 0;
	live_overflow = false;
	seam.begin(fail_at);
}

alloc_window alloc_seam_end()
{
	seam.open = false;
	return alloc_seam_now();
}

alloc_window alloc_seam_now()
{
	/* An overflowing set cannot vouch for anything: report it as a leak. */
	return alloc_window{seam.calls, live_overflow ? -1 : live_count, seam.injected};
}

extern "C" {

void *malloc(size_t size)
{
	if (seam.next_fails())
		return nullptr;
	return track(seam_fill_slack(__libc_malloc(size), size));
}

void *calloc(size_t n, size_t size)
{
	if (seam.next_fails())
		return nullptr;
	/* calloc refuses a product that overflows, so n * size is the size. */
	return track(seam_fill_slack(__libc_calloc(n, size), n * size));
}

void *realloc(void *old, size_t size)
{
	if (old && size == 0) {
		if (seam.open)
			forget(old);
		watch.freeing(old);
		__libc_free(old);
		return nullptr;
	}
	if (seam.next_fails())
		return nullptr;
	/* A block from before the window stays the caller's business when it
	 * moves; only blocks of the window are followed. */
	bool ours = old && seam.open && forget(old);
	const bool held = watch.holds(old);
	void *block = seam_fill_slack(__libc_realloc(old, size), size);
	if (block && block != old && held)
		++watch.hits; /* the old block went back to the heap as it was */
	if (!block) {
		if (ours)
			remember(old);
		return nullptr;
	}
	if (ours || (!old && seam.counting()))
		remember(block);
	return block;
}

void free(void *block)
{
	if (!block)
		return;
	if (seam.open)
		forget(block);
	watch.freeing(block);
	__libc_free(block);
}

char *strdup(const char *s)
{
	size_t n = std::strlen(s) + 1;
	char *copy = static_cast<char *>(malloc(n));
	if (copy)
		std::memcpy(copy, s, n);
	return copy;
}

char *strndup(const char *s, size_t max)
{
	size_t n = strnlen(s, max);
	char *copy = static_cast<char *>(malloc(n + 1));
	if (copy) {
		std::memcpy(copy, s, n);
		copy[n] = '\0';
	}
	return copy;
}

} // extern "C"
