/*
 * The schoolbook product with each limb product taken at full 64 bits, as
 * the field multiplication would be written without its casts: the control
 * case that the one-multiply check must refuse.
 */
#include <cstdint>

void fe_mul_wide(int64_t o[16], const int64_t x[16], const int64_t y[16])
{
	uint64_t t[31];

#pragma GCC unroll 31
	for (int k = 0; k < 31; ++k) {
		uint64_t acc = 0;
#pragma GCC unroll 16
		for (int i = (k < 16 ? 0 : k - 15); i <= (k < 16 ? k : 15); ++i)
			acc += (uint64_t)(x[i] * y[k - i]);
		t[k] = acc;
	}
#pragma GCC unroll 16
	for (int i = 0; i < 15; ++i)
		t[i] += 38 * t[i + 16];
#pragma GCC unroll 16
	for (int i = 0; i < 16; ++i)
		o[i] = (int64_t)t[i];
}
