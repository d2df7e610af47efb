/*
 * Random keys from the system's device: clamping of private keys, full
 * entropy of preshared keys, and no two calls alike.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "key_hex.h"

namespace {

struct bit_census {
	uint8_t ones[32];  /* bits seen set at least once */
	uint8_t zeros[32]; /* bits seen clear at least once */
};

bit_census census(void (*generate)(wg_key_bytes), int calls, std::set<std::string> &seen)
{
	bit_census c;
	std::memset(c.ones, 0, sizeof(c.ones));
	std::memset(c.zeros, 0, sizeof(c.zeros));
	for (int n = 0; n < calls; ++n) {
		wg_key_bytes key;
		std::memset(key, 0, sizeof(key));
		generate(key);
		seen.insert(key_to_hex(key));
		for (int i = 0; i < 32; ++i) {
			c.ones[i] |= key[i];
			c.zeros[i] |= (uint8_t)~key[i];
		}
	}
	return c;
}

/* Over 1000 keys a free bit stuck at one value has odds of 2^-999. */
TEST(RandomKey, PrivateKeysAreClampedAndOtherwiseRandom)
{
	std::set<std::string> seen;
	bit_census c = census(wg_generate_private_key, 1000, seen);
	EXPECT_EQ(seen.size(), 1000u);
	for (int i = 0; i < 32; ++i) {
		uint8_t fixed_one = i == 31 ? 0x40 : 0;
		uint8_t fixed_zero = i == 0 ? 0x07 : i == 31 ? 0x80 : 0;
		EXPECT_EQ(c.ones[i], (uint8_t)~fixed_zero) << "byte " << i;
		EXPECT_EQ(c.zeros[i], (uint8_t)~fixed_one) << "byte " << i;
	}
}

TEST(RandomKey, PresharedKeysUseAllBits)
{
	std::set<std::string> seen;
	bit_census c = census(wg_generate_preshared_key, 1000, seen);
	EXPECT_EQ(seen.size(), 1000u);
	for (int i = 0; i < 32; ++i) {
		EXPECT_EQ(c.ones[i], 0xFF) << "byte " << i;
		EXPECT_EQ(c.zeros[i], 0xFF) << "byte " << i;
	}
}

} // namespace
