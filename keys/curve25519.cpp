/*
 * X25519 public keys: the Montgomery ladder over the base point u = 9.
 *
 * Field elements and their bounds are described in fe25519.h; a value is not
 * unique until it is packed.  Everything runs in constant time with respect
 * to the private key: 255 ladder steps, a fixed inversion chain, swaps by
 * mask, no table look-ups, and every secret intermediate is wiped before it
 * goes out of scope.
 *
 * The field multiplication (fe_mul_plain.cpp) is the whole cost; it has a
 * file of its own for the compiler flag it needs on MIPS.
 */
#include <cstdint>
#include <cstring>

#include "fe25519.h"
#include "secure_wipe.h"
#include "wgctl_api.h"

namespace {

void fe_add(fe25519 o, const fe25519 x, const fe25519 y)
{
	S2S_UNROLL_LIMBS
	for (int i = 0; i < 16; ++i)
		o[i] = x[i] + y[i];
}

void fe_sub(fe25519 o, const fe25519 x, const fe25519 y)
{
	S2S_UNROLL_LIMBS
	for (int i = 0; i < 16; ++i)
		o[i] = x[i] - y[i];
}

/* Swaps x and y when bit is 1, leaves them when it is 0, without a branch:
 * the mask is all ones or all zeros. */
void fe_cswap(fe25519 x, fe25519 y, int64_t bit)
{
	struct {
		int64_t mask, tmp;
	} s;

	s.mask = -bit;
	S2S_UNROLL_LIMBS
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
void fe_invert(fe25519 o, const fe25519 c)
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

/* The canonical little-endian encoding.  Three carry passes leave every limb
 * within 16 bits, so t < 2^256 < 3p: subtracting p twice, and keeping each
 * difference only if it did not go below zero, gives the value below p. */
void fe_pack(uint8_t out[32], const fe25519 a)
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

} // namespace

/*
 * The Montgomery ladder.  (x2 : z2) and (x3 : z3) are the projective points
 * k * P and (k + 1) * P for the scalar bits k seen so far, P being u = 9; a
 * step doubles one and adds the two (their difference is always P), and the
 * swaps before and after, by the step's bit, choose which is which.  Between
 * the products the four names are reused for the step's intermediates; the
 * comments give what each holds, in the letters of the usual ladder
 * formulas.  Every operand of fe_mul is a product, a constant, or the sum or
 * difference of two products, which keeps the limb bounds of fe25519.h.
 */
extern "C" WG_API void wg_generate_public_key(wg_key_bytes public_key, const wg_key_bytes private_key)
{
	uint8_t k[32];
	fe25519 x2 = {1}, x3 = {9}, z2 = {0}, z3 = {1}, t0, t1;
	/* 121665, the ladder constant a24 = (486662 - 2) / 4, and the base
	 * point's u coordinate: set here rather than kept as tables, which
	 * would take 128 bytes of flash each for their two nonzero limbs. */
	const fe25519 a24 = {0xDB41, 1}, nine = {9};
	int64_t bit;

	/* Read the private key once, before anything is written: the output
	 * may be the same buffer.  Clamp the copy, never the caller's key. */
	memcpy(k, private_key, sizeof(k));
	k[31] = (k[31] & 0x3F) | 0x40;
	k[0] &= 0xF8;

	for (int i = 254; i >= 0; --i) {
		bit = (k[i >> 3] >> (i & 7)) & 1;
		fe_cswap(x2, x3, bit);
		fe_cswap(z2, z3, bit);
		fe_add(t0, x2, z2);      /* A = x2 + z2 */
		fe_sub(x2, x2, z2);      /* B = x2 - z2 */
		fe_add(z2, x3, z3);      /* C = x3 + z3 */
		fe_sub(x3, x3, z3);      /* D = x3 - z3 */
		fe_mul(z3, t0, t0);      /* AA = A^2 */
		fe_mul(t1, x2, x2);      /* BB = B^2 */
		fe_mul(x2, z2, x2);      /* CB = C * B */
		fe_mul(z2, x3, t0);      /* DA = D * A */
		fe_add(t0, x2, z2);      /* DA + CB */
		fe_sub(x2, x2, z2);      /* CB - DA */
		fe_mul(x3, x2, x2);      /* (DA - CB)^2 */
		fe_sub(z2, z3, t1);      /* E = AA - BB */
		fe_mul(x2, z2, a24);     /* a24 * E */
		fe_add(x2, x2, z3);      /* AA + a24 * E */
		fe_mul(z2, z2, x2);      /* z2 = E * (AA + a24 * E), the double's z */
		fe_mul(x2, z3, t1);      /* x2 = AA * BB, the double's x */
		fe_mul(z3, x3, nine);    /* z3 = 9 * (DA - CB)^2, the sum's z */
		fe_mul(x3, t0, t0);      /* x3 = (DA + CB)^2, the sum's x */
		fe_cswap(x2, x3, bit);
		fe_cswap(z2, z3, bit);
	}

	/* u = x2 / z2. */
	fe_invert(z2, z2);
	fe_mul(x2, x2, z2);
	fe_pack(public_key, x2);

	secure_wipe(&bit, sizeof(bit));
	secure_wipe(k, sizeof(k));
	secure_wipe(x2, sizeof(x2));
	secure_wipe(x3, sizeof(x3));
	secure_wipe(z2, sizeof(z2));
	secure_wipe(z3, sizeof(z3));
	secure_wipe(t0, sizeof(t0));
	secure_wipe(t1, sizeof(t1));
}
