/*
 * X25519 public keys: the Montgomery ladder over the base point u = 9.
 *
 * A field element is 16 signed 64-bit limbs of radix 2^16.  Between carries a
 * limb may run past 16 bits or go negative; only packing makes the value
 * unique.  Everything runs in constant time with respect to the private key:
 * 255 ladder steps, a fixed inversion chain, swaps by mask, no table look-ups,
 * and every secret intermediate is wiped before it goes out of scope.
 */
#include <stdint.h>
#include <string.h>

#include "keys_internal.h"
#include "wgctl_api.h"

typedef int64_t fe25519[16];

/* 121665, the ladder constant a24 = (486662 - 2) / 4. */
static const fe25519 fe_a24 = {0xDB41, 1};
/* The base point's u coordinate. */
static const fe25519 fe_nine = {9};

/* Push each limb's excess into the next one; what leaves the top limb is
 * worth 2^256, which is 38 modulo p. */
static inline void fe_carry(fe25519 o)
{
#pragma GCC unroll 16
	for (int i = 0; i < 15; ++i) {
		o[i + 1] += o[i] >> 16;
		o[i] &= 0xFFFF;
	}
	o[0] += 38 * (o[15] >> 16);
	o[15] &= 0xFFFF;
}

static inline void fe_add(fe25519 o, const fe25519 x, const fe25519 y)
{
#pragma GCC unroll 16
	for (int i = 0; i < 16; ++i)
		o[i] = x[i] + y[i];
}

static inline void fe_sub(fe25519 o, const fe25519 x, const fe25519 y)
{
#pragma GCC unroll 16
	for (int i = 0; i < 16; ++i)
		o[i] = x[i] - y[i];
}

/*
 * Schoolbook product, folded at 2^256 = 38.  Also used for squaring (x == y).
 *
 * Accumulator t[k] is the sum of x[i] * y[j] over i + j = k; it is built one
 * column at a time so that, fully unrolled, each column stays in a register
 * and the 256 products are independent of each other.  The sums are taken in
 * unsigned arithmetic: they wrap modulo 2^64 by design and signed overflow
 * would be undefined.  Nothing is written to o before every product is done,
 * so o may be x or y.
 */
static inline void fe_mul(fe25519 o, const fe25519 x, const fe25519 y)
{
	uint64_t t[31] = {0};

#pragma GCC unroll 31
	for (int k = 0; k < 31; ++k) {
		uint64_t acc = 0;
#pragma GCC unroll 16
		for (int i = (k < 16 ? 0 : k - 15); i <= (k < 16 ? k : 15); ++i)
			acc += (uint64_t)x[i] * (uint64_t)y[k - i];
		t[k] += acc;
	}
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

/* Swaps x and y when bit is 1, leaves them when it is 0, without a branch:
 * the mask is all ones or all zeros. */
static inline void fe_cswap(fe25519 x, fe25519 y, int64_t bit)
{
	struct {
		int64_t mask, tmp;
	} s;

	s.mask = -bit;
#pragma GCC unroll 16
	for (int i = 0; i < 16; ++i) {
		s.tmp = s.mask & (x[i] ^ y[i]);
		x[i] ^= s.tmp;
		y[i] ^= s.tmp;
	}
	secure_wipe(&s, sizeof(s));
	secure_wipe(&bit, sizeof(bit));
}

/* c^(p - 2) = c^(2^255 - 21): the exponent's bits are all ones except bits 2
 * and 4, so the chain of squarings and products is the same for every c. */
static void fe_invert(fe25519 o, const fe25519 c)
{
	fe25519 tmp;

	memcpy(tmp, c, sizeof(tmp));
	for (int k = 253; k >= 0; --k) {
		fe_mul(tmp, tmp, tmp);
		if (k != 2 && k != 4)
			fe_mul(tmp, tmp, c);
	}
	memcpy(o, tmp, sizeof(tmp));
	secure_wipe(tmp, sizeof(tmp));
}

/* The canonical little-endian encoding: subtract p twice, keeping each
 * difference only if it did not go below zero. */
static void fe_pack(uint8_t out[32], const fe25519 a)
{
	fe25519 t, m;
	int64_t borrow;

	memcpy(t, a, sizeof(t));
	fe_carry(t);
	fe_carry(t);
	fe_carry(t);
	for (int pass = 0; pass < 2; ++pass) {
		m[0] = t[0] - 0xFFED;
		for (int i = 1; i < 15; ++i) {
			m[i] = t[i] - 0xFFFF - ((m[i - 1] >> 16) & 1);
			m[i - 1] &= 0xFFFF;
		}
		m[15] = t[15] - 0x7FFF - ((m[14] >> 16) & 1);
		borrow = (m[15] >> 16) & 1;
		m[14] &= 0xFFFF;
		fe_cswap(t, m, 1 - borrow);
	}
	for (int i = 0; i < 16; ++i) {
		out[2 * i] = (uint8_t)t[i];
		out[2 * i + 1] = (uint8_t)(t[i] >> 8);
	}
	secure_wipe(m, sizeof(m));
	secure_wipe(t, sizeof(t));
	secure_wipe(&borrow, sizeof(borrow));
}

extern "C" WG_API void wg_generate_public_key(wg_key_bytes public_key, const wg_key_bytes private_key)
{
	uint8_t z[32];
	fe25519 a = {1}, b = {9}, c = {0}, d = {1}, e, f;
	int64_t r;

	/* Read the private key once, before anything is written: the output
	 * may be the same buffer.  Clamp the copy, never the caller's key. */
	memcpy(z, private_key, sizeof(z));
	z[31] = (z[31] & 0x3F) | 0x40;
	z[0] &= 0xF8;

	for (int i = 254; i >= 0; --i) {
		r = (z[i >> 3] >> (i & 7)) & 1;
		fe_cswap(a, b, r);
		fe_cswap(c, d, r);
		fe_add(e, a, c);
		fe_sub(a, a, c);
		fe_add(c, b, d);
		fe_sub(b, b, d);
		fe_mul(d, e, e);
		fe_mul(f, a, a);
		fe_mul(a, c, a);
		fe_mul(c, b, e);
		fe_add(e, a, c);
		fe_sub(a, a, c);
		fe_mul(b, a, a);
		fe_sub(c, d, f);
		fe_mul(a, c, fe_a24);
		fe_add(a, a, d);
		fe_mul(c, c, a);
		fe_mul(a, d, f);
		fe_mul(d, b, fe_nine);
		fe_mul(b, e, e);
		fe_cswap(a, b, r);
		fe_cswap(c, d, r);
	}

	fe_invert(c, c);
	fe_mul(a, a, c);
	fe_pack(public_key, a);

	secure_wipe(&r, sizeof(r));
	secure_wipe(z, sizeof(z));
	secure_wipe(a, sizeof(a));
	secure_wipe(b, sizeof(b));
	secure_wipe(c, sizeof(c));
	secure_wipe(d, sizeof(d));
	secure_wipe(e, sizeof(e));
	secure_wipe(f, sizeof(f));
}
