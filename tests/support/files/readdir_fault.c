/* Preloaded into a program under test: every directory read fails the way a
 * 32-bit readdir does on a file system with 64-bit offsets, with EOVERFLOW
 * after no entry.  Both names are defined, so it holds whether the program
 * was built with 64-bit file offsets or not. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <stddef.h>

struct dirent *readdir(DIR *d)
{
	(void)d;
	errno = EOVERFLOW;
	return NULL;
}

struct dirent64 *readdir64(DIR *d)
{
	(void)d;
	errno = EOVERFLOW;
	return NULL;
}
