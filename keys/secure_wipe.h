/*
 * Zeroes a buffer that holds a secret.  keys/, wgctl/ and methods/ call it;
 * nothing here is exported from the library.  It lives in its own
 * translation unit (secure_wipe.cpp) and is never inlined, so the compiler
 * cannot see that the buffer is dead afterwards and drop the store.
 */
#ifndef S2S_KEYS_SECURE_WIPE_H
#define S2S_KEYS_SECURE_WIPE_H

#include <cstddef>

void secure_wipe(void *p, size_t len);

#endif
