/*
 * What the module's parts (keys/, wgctl/, methods/) share inside libs2s.so.
 * Nothing here is exported.
 */
#ifndef S2S_INTERNAL_H
#define S2S_INTERNAL_H

#include <cstddef>

/*
 * Zeroes a buffer that holds a secret.  It lives in its own translation unit
 * (keys/secure_wipe.cpp) and is never inlined, so the compiler cannot see
 * that the buffer is dead afterwards and drop the store.
 */
void secure_wipe(void *p, size_t len);

#endif
