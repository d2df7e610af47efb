/* Helpers shared by the key sources; nothing here is exported. */
#ifndef S2S_KEYS_INTERNAL_H
#define S2S_KEYS_INTERNAL_H

#include <cstddef>

/*
 * Zeroes a buffer that holds a secret.  It lives in its own translation unit
 * and is never inlined, so the compiler cannot see that the buffer is dead
 * afterwards and drop the store.
 */
void secure_wipe(void *p, size_t len);

#endif
