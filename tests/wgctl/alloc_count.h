// Counting the heap blocks the code under test leaves behind.
//
// The test binary is linked with --wrap for malloc, calloc, realloc, free,
// strdup and strndup, so only calls made by the objects of this link are seen
// (not those inside libc or libstdc++).  Counting runs between arm() and
// disarm().
#ifndef ALLOC_COUNT_H
#define ALLOC_COUNT_H

namespace alloc_count {

// Starts counting from zero; the one allocation after `succeed` successful
// ones fails with ENOMEM, later ones succeed again (-1: none fails).
void arm(long succeed = -1);
void disarm();
// Blocks allocated and not yet released since arm().
long live();
// Allocations attempted since arm().
long attempts();

} // namespace alloc_count

#endif
