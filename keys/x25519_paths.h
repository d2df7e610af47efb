/*
 * The multiplications a public key can be computed with, and the ladder on
 * any one of them, so that tests and benchmarks can force each path.
 * Nothing here is exported from the library; wg_generate_public_key is the
 * ladder on the path chosen for the CPU.
 */
#ifndef S2S_KEYS_X25519_PATHS_H
#define S2S_KEYS_X25519_PATHS_H

#include <cstddef>

#include "fe25519.h"
#include "wgctl_api.h"

struct x25519_path {
	const char *name;
	fe_mul_fn *mul;
	/* Whether this CPU (and its operating system) can run mul. */
	bool (*runs)();
};

/* Every path built for this architecture, the plain one first. */
extern const x25519_path x25519_paths[];
extern const size_t x25519_path_count;

/* The path wg_generate_public_key took when the library was loaded. */
fe_mul_fn *x25519_chosen_mul();

/* wg_generate_public_key on the given multiplication. */
void x25519_public_key(wg_key_bytes public_key, const wg_key_bytes private_key, fe_mul_fn *fe_mul);

#endif
