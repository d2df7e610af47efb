#include "alloc_count.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
char *__real_strndup(const char *s, size_t n);
}

namespace {

bool armed;
long live_blocks;
long attempt_count;
long succeed_left = -1;

// False when this allocation is to fail.
bool admit()
{
	if (!armed)
		return true;
	++attempt_count;
	if (succeed_left == 0) {
		succeed_left = -1; // only this one fails
		errno = ENOMEM;
		return false;
	}
	if (succeed_left > 0)
		--succeed_left;
	return true;
}

void *counted(void *p)
{
	if (armed && p)
		++live_blocks;
	return p;
}

} // namespace

namespace alloc_count {

void arm(long succeed)
{
	live_blocks = 0;
	attempt_count = 0;
	succeed_left = succeed;
	armed = true;
}

void disarm()
{
	armed = false;
}

long live() { return live_blocks; }
long attempts() { return attempt_count; }

} // namespace alloc_count

extern "C" {

void *__wrap_malloc(size_t size)
{
	return admit() ? counted(__real_malloc(size)) : nullptr;
}

void *__wrap_calloc(size_t n, size_t size)
{
	return admit() ? counted(__real_calloc(n, size)) : nullptr;
}

// A moved block is still one block; only a fresh one (from null) counts.
void *__wrap_realloc(void *p, size_t size)
{
	if (!admit())
		return nullptr;
	void *q = __real_realloc(p, size);
	return p ? q : counted(q);
}

void __wrap_free(void *p)
{
	if (armed && p)
		--live_blocks;
	__real_free(p);
}

char *__wrap_strndup(const char *s, size_t n)
{
	return admit() ? static_cast<char *>(counted(__real_strndup(s, n))) : nullptr;
}

} // extern "C"
