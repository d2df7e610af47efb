/*
 * The one check of an interface name, shared by every device function that
 * takes one, so that each gives the same answer for the same name and none
 * reaches the kernel unchecked.
 */
#include "wgctl_internal.h"

#include <cerrno>
#include <cstring>

#include <net/if.h>

int wgctl_name_check(const char *name)
{
	if (!name || !name[0])
		return -EINVAL;
	/* Never more than IFNAMSIZ bytes are read: a record's name field has
	 * no more, and need not hold a zero. */
	if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ)
		return -ENAMETOOLONG;
	return 0;
}
