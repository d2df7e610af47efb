#include "alloc_count.h"
#include "alloc_seam_counter.h"

#include <cstddef>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
char *__real_strndup(const char *s, size_t n);
}

namespace {

// Open between arm() and disarm(); its fail_at is the one allocation to fail.
seam_counter seam;
long live_blocks;

void *counted(void *p)
{
	if (seam.open && p)
		++live_blocks;
	return p;
}

} // namespace

namespace alloc_count {

void arm(long succeed)
{
	live_blocks = 0;
	seam.begin(succeed + 1); // -1 gives 0, which no call reaches
}

void disarm()
{
	seam.open = false;
}

long live() { return live_blocks; }
long attempts() { return seam.calls; }

} // namespace alloc_count

extern "C" {

void *__wrap_malloc(size_t size)
{
	return seam.next_fails() ? nullptr : counted(__real_malloc(size));
}

void *__wrap_calloc(size_t n, size_t size)
{
	return seam.next_fails() ? nullptr : counted(__real_calloc(n, size));
}

// A moved block is still one block; only a fresh one (from null) counts.
void *__wrap_realloc(void *p, size_t size)
{
	if (seam.next_fails())
		return nullptr;
	void *q = __real_realloc(p, size);
	return p ? q : counted(q);
}

void __wrap_free(void *p)
{
	if (seam.open && p)
		--live_blocks;
	__real_free(p);
}

char *__wrap_strndup(const char *s, size_t n)
{
	return seam.next_fails() ? nullptr : static_cast<char *>(counted(__real_strndup(s, n)));
}

} // extern "C"
