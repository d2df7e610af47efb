/*
 * Field elements modulo p = 2^255 - 19, shared by the ladder and its
 * multiplication.
 *
 * An element is 16 signed 64-bit limbs of radix 2^16, least significant
 * first.  The bounds the arithmetic relies on:
 *
 *   - fe_mul's output has limbs 1 to 15 in [0, 2^16) and limb 0 in
 *     [-38, 2^16 + 38): the second carry pass moves at most one unit out of
 *     limb 15, and folds it back as 38.
 *   - Every input of fe_mul is such an output, a constant (1, 9, 121665), or
 *     the sum or difference of two outputs, so each limb lies within
 *     +-(2^17 + 76) and fits a signed 32-bit integer.
 *   - A limb product is then below 2^36 in size, a column of 16 products
 *     below 2^40, and a column with its folded upper half (38 times) below
 *     2^46: the 64-bit accumulators never overflow.
 *
 * Because the limbs fit 32 bits, each product is one signed 32 by 32 to
 * 64-bit multiply: the casts in fe_mul let a 32-bit CPU emit a single
 * multiply-accumulate instead of the three multiplies of a full 64-bit
 * product.
 */
#ifndef S2S_KEYS_FE25519_H
#define S2S_KEYS_FE25519_H

#include <cstdint>

using fe25519 = int64_t[16];

/* out = x * y, reduced as above, in scalar code on any CPU.  out may be x
 * or y: nothing is written before every product is taken. */
void fe_mul(fe25519 out, const fe25519 x, const fe25519 y);

/* The loops over the limbs unrolled, where the build is for speed; a build
 * for size (-Os, a firmware's) keeps them loops, about 3 KiB less flash.
 * Their bounds are constants either way, so neither form branches on data. */
#if defined(__OPTIMIZE_SIZE__)
#define S2S_UNROLL_LIMBS
#else
#define S2S_UNROLL_LIMBS _Pragma("GCC unroll 16")
#endif

/* Push each limb's excess into the next one; what leaves the top limb is
 * worth 2^256, which is 38 modulo p. */
inline void fe_carry(fe25519 o)
{
	S2S_UNROLL_LIMBS
	for (int i = 0; i < 15; ++i) {
		o[i + 1] += o[i] >> 16;
		o[i] &= 0xFFFF;
	}
	o[0] += 38 * (o[15] >> 16);
	o[15] &= 0xFFFF;
}

#endif
