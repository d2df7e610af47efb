/*
 * The schoolbook product on x86-64 vector units.  Each function is compiled
 * for its own instruction set by attribute, and runs only when the CPU has
 * it (the choice is made once, in fe_mul_choice.cpp).
 *
 * Both paths compute what fe_mul_plain computes.  Lane l of accumulator
 * t[n] holds column W * n + l (W lanes per vector); the product x[i] * y[j]
 * belongs to column i + j.  With i = W * a + b, the vector that x[i] is
 * multiplied by, to land in t[a + m], therefore holds y[W * m + l - b] in
 * lane l: y shifted up by b lanes, zero where the index leaves y.  Each
 * shifted y is made once and serves every x[i] with the same b.
 *
 * vpmuldq multiplies the low 32 bits of each 64-bit lane as signed numbers:
 * the limbs fit 32 bits (fe25519.h), so each lane is one exact product.
 * The upper columns fold onto the lower ones (2^256 is 38 modulo p) in the
 * vectors, with the compiler's vector arithmetic, and the carry passes are
 * the plain ones.  There is no branch and no address that depends on a limb.
 */
#include "fe25519.h"

#if defined(S2S_FE_MUL_VECTOR)

#include <immintrin.h>

#include "s2s_internal.h"

namespace {

__attribute__((target("avx2"))) inline __m256i load4(const int64_t *limbs)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(limbs));
}

__attribute__((target("avx2"))) inline void store4(int64_t *limbs, __m256i v)
{
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(limbs), v);
}

} // namespace

/* Four lanes: t[0..7] holds the 31 columns and an empty 32nd. */
__attribute__((target("avx2"))) void fe_mul_avx2(fe25519 o, const fe25519 x, const fe25519 y)
{
	/* y between four zero limbs on each side: the four lanes read at
	 * y_padded + 4 + 4 * m - b are y shifted up by b, part m. */
	alignas(32) int64_t y_padded[24];
	const __m256i zero = _mm256_setzero_si256();
	__m256i t[8];

	store4(y_padded, zero);
#pragma GCC unroll 4
	for (int m = 0; m < 4; ++m)
		store4(y_padded + 4 + 4 * m, load4(y + 4 * m));
	store4(y_padded + 20, zero);
#pragma GCC unroll 8
	for (int n = 0; n < 8; ++n)
		t[n] = zero;

#pragma GCC unroll 4
	for (int b = 0; b < 4; ++b) {
		/* Unshifted, the fifth part would be all zero. */
		const int parts = b ? 5 : 4;
		__m256i ys[5];
#pragma GCC unroll 5
		for (int m = 0; m < parts; ++m)
			ys[m] = load4(y_padded + 4 + 4 * m - b);
#pragma GCC unroll 4
		for (int a = 0; a < 4; ++a) {
			const __m256i xi = _mm256_set1_epi64x(x[4 * a + b]);
#pragma GCC unroll 5
			for (int m = 0; m < parts; ++m)
				t[a + m] = _mm256_add_epi64(t[a + m], _mm256_mul_epi32(xi, ys[m]));
		}
	}

#pragma GCC unroll 4
	for (int n = 0; n < 4; ++n)
		store4(o + 4 * n, t[n] + 38 * t[n + 4]);
	fe_carry(o);
	fe_carry(o);
	secure_wipe(y_padded, sizeof(y_padded));
}

/*
 * Eight lanes: t[0..3] holds the columns.  y is two vectors, and its shifted
 * parts are made in registers: vpermt2q picks lane l of the pair (lo, hi)
 * at index 8 + l - b, which is lo[8 + l - b] for l < b and hi[l - b] after,
 * so the pairs (0, y0), (y0, y1) and (y1, 0) give parts 0, 1 and 2.
 */
__attribute__((target("avx512f"))) void fe_mul_avx512(fe25519 o, const fe25519 x, const fe25519 y)
{
	const __m512i zero = _mm512_setzero_si512();
	const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
	const __m512i y0 = _mm512_loadu_si512(y), y1 = _mm512_loadu_si512(y + 8);
	__m512i t[4] = {zero, zero, zero, zero};

#pragma GCC unroll 8
	for (int b = 0; b < 8; ++b) {
		const __m512i index = _mm512_add_epi64(lane, _mm512_set1_epi64(8 - b));
		const __m512i ys[3] = {
			_mm512_permutex2var_epi64(zero, index, y0),
			_mm512_permutex2var_epi64(y0, index, y1),
			_mm512_permutex2var_epi64(y1, index, zero),
		};
		/* Unshifted, the third part would be all zero.  The products are
		 * taken in the zero-masking form with every lane kept, the same
		 * vpmuldq: GCC 12 warns, wrongly, of an uninitialised operand in
		 * the unmasked one. */
		const int parts = b ? 3 : 2;
#pragma GCC unroll 2
		for (int a = 0; a < 2; ++a) {
			const __m512i xi = _mm512_set1_epi64(x[8 * a + b]);
#pragma GCC unroll 3
			for (int m = 0; m < parts; ++m)
				t[a + m] = _mm512_add_epi64(t[a + m], _mm512_maskz_mul_epi32(0xFF, xi, ys[m]));
		}
	}

	_mm512_storeu_si512(o, t[0] + 38 * t[2]);
	_mm512_storeu_si512(o + 8, t[1] + 38 * t[3]);
	fe_carry(o);
	fe_carry(o);
}

#endif
