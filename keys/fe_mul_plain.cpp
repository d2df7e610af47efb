/*
 * The schoolbook product in plain, portable scalar code: the one field
 * multiplication, on every CPU.
 */
#include "fe25519.h"
#include "secure_wipe.h"

/*
 * Accumulator t[k] is the sum of x[i] * y[j] over i + j = k; it is built one
 * column at a time so that, fully unrolled, each column stays in a register
 * and the 256 products are independent of each other.  Each limb fits 32
 * bits (see fe25519.h), so each product is a 32 by 32 to 64-bit multiply:
 * one instruction on a 32-bit CPU instead of the three of a full 64-bit
 * product.  The sums are unsigned: they wrap modulo 2^64 by design, where
 * signed overflow would be undefined.
 */
void fe_mul(fe25519 o, const fe25519 x, const fe25519 y)
{
	uint64_t t[31];

#pragma GCC unroll 31
	for (int k = 0; k < 31; ++k) {
		uint64_t acc = 0;
#pragma GCC unroll 16
		for (int i = (k < 16 ? 0 : k - 15); i <= (k < 16 ? k : 15); ++i)
			acc += (uint64_t)((int64_t)(int32_t)x[i] * (int32_t)y[k - i]);
		t[k] = acc;
	}
	/* 2^256 is 38 modulo p: the upper half folds onto the lower. */
#pragma GCC unroll 16
	for (int i = 0; i < 15; ++i)
		t[i] += 38 * t[i + 16];
#pragma GCC unroll 16
	for (int i = 0; i < 16; ++i)
		o[i] = (int64_t)t[i];
	fe_carry(o);
	fe_carry(o);
	secure_wipe(t, sizeof(t));
}
