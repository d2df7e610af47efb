/* The one wipe of a secret, kept out of line (see secure_wipe.h). */
#include <cstring>

#include "secure_wipe.h"

__attribute__((noinline)) void secure_wipe(void *p, size_t len)
{
	memset(p, 0, len);
	/* The empty asm claims to read the buffer, so the memset stays even
	 * if this function is ever seen whole by link-time optimisation. */
	__asm__ __volatile__("" : : "r"(p) : "memory");
}
