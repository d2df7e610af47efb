/*
 * The schoolbook product on x86-64 vector units.  Each function is compiled
 * for its own instruction set by attribute, and runs only when the CPU has
 * it (the choice is made once, in fe_mul_choice.cpp).
 *
 * Both paths compute what fe_mul_plain computes, limb for limb.  In the
 * AVX2 path, lane l of accumulator t[n] holds column 4 * n + l; the product
 * x[i] * y[j] belongs to column i + j.  With i = 4 * a + b, the vector that
 * x[i] is multiplied by, to land in t[a + m], therefore holds
 * y[4 * m + l - b] in lane l: y shifted up by b lanes, zero where the index
 * leaves y.  Each shifted y is made once and serves every x[i] with the same
 * b.  The upper columns fold onto the lower ones (2^256 is 38 modulo p) in
 * the vectors, and the carry passes are the plain ones.  The AVX-512 path
 * folds while it multiplies and carries in wider words (see there).
 *
 * vpmuldq multiplies the low 32 bits of each 64-bit lane as signed numbers:
 * the limbs fit 32 bits (fe25519.h), so each lane is one exact product.
 * There is no branch and no address that depends on a limb.
 */
#include "fe25519.h"

#if defined(S2S_FE_MUL_VECTOR)

#include <immintrin.h>

#include "secure_wipe.h"

namespace {

__attribute__((target("avx2"))) inline __m256i load4(const int64_t *limbs)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(limbs));
}

__attribute__((target("avx2"))) inline void store4(int64_t *limbs, __m256i v)
{
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(limbs), v);
}

/*
 * Eight limbs, read as four pairs: the ladder's sums and differences are
 * written two limbs at a time, and a wider load over several narrower stores
 * waits for them to reach the cache instead of taking them from the store
 * buffer.
 */
__attribute__((target("avx512f"))) inline __m512i load8(const int64_t *limbs)
{
	const __m128i *pairs = reinterpret_cast<const __m128i *>(limbs);
	__m512i v = _mm512_castsi128_si512(_mm_loadu_si128(pairs));

	/* The lane numbers must be constants before any unrolling. */
	v = _mm512_inserti32x4(v, _mm_loadu_si128(pairs + 1), 1);
	v = _mm512_inserti32x4(v, _mm_loadu_si128(pairs + 2), 2);
	return _mm512_inserti32x4(v, _mm_loadu_si128(pairs + 3), 3);
}

/*
 * The two carry passes of fe_carry on the folded columns c0 (limbs 0 to 7)
 * and c1 (8 to 15), each within 2^46, with the same result in fewer
 * dependent steps: two passes of single limbs are a chain of 32, about half
 * the time of a product.  What the passes leave depends only on the value V
 * of the columns: the 16-bit digits of V mod 2^256 with 38 * floor(V / 2^256)
 * added to limb 0, then the same again for that sum.
 *
 * One round in the vectors first moves every limb's excess one limb up at
 * once, keeping V exactly (what leaves limb 15 is top, worth 2^256): the
 * limbs then lie within +-(2^30 + 2^16).  Three such limbs make a word of
 * radix 2^48 below 2^62 + 2^49 in size, which leaves room for the carry
 * a word takes from the one below it, and the two passes run on six
 * words instead of sixteen limbs, the excess of the last word (above its one
 * limb) folding back as 38 each time.  The words go back to limbs in the
 * vectors.  No branch and no address depends on a limb.
 */
template <int i> __attribute__((target("avx512f"))) inline int64_t lane_of(__m512i v)
{
	const __m128i quarter = _mm512_maskz_extracti32x4_epi32(0xF, v, i / 2);
	return i % 2 ? _mm_extract_epi64(quarter, 1) : _mm_cvtsi128_si64(quarter);
}

__attribute__((target("avx512f"))) inline void carry_to_words_48(int64_t w[6])
{
	constexpr int64_t low48 = (int64_t(1) << 48) - 1;

#pragma GCC unroll 5
	for (int k = 0; k < 5; ++k) {
		w[k + 1] += w[k] >> 48;
		w[k] &= low48;
	}
}

__attribute__((target("avx512f"))) inline void carry_avx512(fe25519 o, __m512i c0, __m512i c1)
{
	const __m512i zero = _mm512_setzero_si512();
	const __m512i low16 = _mm512_set1_epi64(0xFFFF);
	const __m512i h0 = c0 >> 16, top = c1 >> 16;

	c0 = (c0 & low16) + _mm512_maskz_alignr_epi64(0xFF, h0, zero, 7);
	c1 = (c1 & low16) + _mm512_maskz_alignr_epi64(0xFF, top, h0, 7);

	/* Word k holds limbs 3k, 3k + 1 and 3k + 2; word 5 holds limb 15 and,
	 * above it, top (its lane 7). */
	const __m512i pick_a = _mm512_set_epi64(0, 0, 15, 12, 9, 6, 3, 0);
	const __m512i pick_b = _mm512_set_epi64(0, 0, 7, 13, 10, 7, 4, 1);
	const __m512i pick_c = _mm512_set_epi64(0, 0, 0, 14, 11, 8, 5, 2);
	const __m512i a = _mm512_maskz_permutex2var_epi64(0x3F, c0, pick_a, c1);
	const __m512i b = _mm512_mask_permutexvar_epi64(_mm512_maskz_permutex2var_epi64(0x1F, c0, pick_b, c1), 0x20,
							pick_b, top);
	const __m512i c = _mm512_maskz_permutex2var_epi64(0x1F, c0, pick_c, c1);
	const __m512i words = a + (b << 16) + (c << 32);

	int64_t w[6] = {lane_of<0>(words), lane_of<1>(words), lane_of<2>(words),
			lane_of<3>(words), lane_of<4>(words), lane_of<5>(words)};
	carry_to_words_48(w);
	w[0] += 38 * (w[5] >> 16);
	w[5] &= 0xFFFF;
	carry_to_words_48(w);
	const int64_t fold = 38 * (w[5] >> 16);
	w[5] &= 0xFFFF;

	const __m512i packed = _mm512_set_epi64(0, 0, w[5], w[4], w[3], w[2], w[1], w[0]);
	const __m512i word_lo = _mm512_set_epi64(2, 2, 1, 1, 1, 0, 0, 0);
	const __m512i shift_lo = _mm512_set_epi64(16, 0, 32, 16, 0, 32, 16, 0);
	const __m512i word_hi = _mm512_set_epi64(5, 4, 4, 4, 3, 3, 3, 2);
	const __m512i shift_hi = _mm512_set_epi64(0, 32, 16, 0, 32, 16, 0, 32);
	/* The words are not negative here: the shifts by lane may be arithmetic. */
	const __m512i lo = (_mm512_maskz_permutexvar_epi64(0xFF, word_lo, packed) >> shift_lo) & low16;
	const __m512i hi = (_mm512_maskz_permutexvar_epi64(0xFF, word_hi, packed) >> shift_hi) & low16;
	_mm512_storeu_si512(o, lo + _mm512_maskz_set1_epi64(1, fold));
	_mm512_storeu_si512(o + 8, hi);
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
 * Eight lanes: t[0] holds columns 0 to 7 and t[1] columns 8 to 15, each
 * with its upper column folded in as it is summed.  The product x[i] * y[j]
 * of a column i + j >= 16 is taken as x[i] * (38 * y[j]), which is 38 times
 * the same product: folded columns are the same integers, and no lane is
 * spent on a column that is only folded away.  38 * y[j] still fits 32 bits
 * (fe25519.h bounds y[j] by 2^17 + 76).
 *
 * With i = 8 * a + b, the lanes x[i] is multiplied by hold y[(l - i) mod 16]
 * for the columns l (of t[0]) and 8 + l (of t[1]), times 38 where the index
 * wrapped.  vpermt2q picks lane l of the pair (lo, hi) at index 8 + l - b,
 * which is lo[8 + l - b] for l < b and hi[l - b] after, so three pairs give
 * them all: (38 y1, y0) for x[b] in t[0] and x[8 + b] in t[1], (y0, y1) for
 * x[b] in t[1], and (38 y0, 38 y1) for x[8 + b] in t[0].
 */
__attribute__((target("avx512f"))) void fe_mul_avx512(fe25519 o, const fe25519 x, const fe25519 y)
{
	const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
	const __m512i y0 = load8(y), y1 = load8(y + 8);
	const __m512i y0_38 = 38 * y0, y1_38 = 38 * y1;
	__m512i t[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};

#pragma GCC unroll 8
	for (int b = 0; b < 8; ++b) {
		const __m512i index = _mm512_add_epi64(lane, _mm512_set1_epi64(8 - b));
		const __m512i low_wraps = _mm512_permutex2var_epi64(y1_38, index, y0);
		const __m512i plain = _mm512_permutex2var_epi64(y0, index, y1);
		const __m512i all_wrap = _mm512_permutex2var_epi64(y0_38, index, y1_38);
		const __m512i xl = _mm512_set1_epi64(x[b]), xh = _mm512_set1_epi64(x[8 + b]);
		/* The products are taken in the zero-masking form with every lane
		 * kept, the same vpmuldq: GCC 12 warns, wrongly, of an
		 * uninitialised operand in the unmasked one. */
		t[0] += _mm512_maskz_mul_epi32(0xFF, xl, low_wraps) + _mm512_maskz_mul_epi32(0xFF, xh, all_wrap);
		t[1] += _mm512_maskz_mul_epi32(0xFF, xl, plain) + _mm512_maskz_mul_epi32(0xFF, xh, low_wraps);
	}

	carry_avx512(o, t[0], t[1]);
}

#endif
