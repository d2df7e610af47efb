/* What the sources of libqn-utils share and do not export. */
#ifndef QN_INTERNAL_H
#define QN_INTERNAL_H

#include <errno.h>

#include "qn_utils.h"

/* Everything is hidden by default; the version script is the second fence. */
#define QN_API extern "C" __attribute__((visibility("default")))

/* Integer results follow the system's habit: -errno, with errno left set. */
static inline int qn_fail(int err)
{
	errno = err;
	return -err;
}

#endif
