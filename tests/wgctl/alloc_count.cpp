// The counting is the hardening checks' --wrap allocation seam
// (tests/hardening/alloc_wrap_seam.cpp), linked into this test as well.
#include "alloc_count.h"
#include "alloc_seam.h"

namespace alloc_count {

void arm(long succeed)
{
	alloc_seam_begin(succeed + 1); // -1 gives 0, which no call reaches
}

void disarm()
{
	alloc_seam_end();
}

long live() { return alloc_seam_now().outstanding; }
long attempts() { return alloc_seam_now().allocations; }

} // namespace alloc_count
