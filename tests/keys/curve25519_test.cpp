/*
 * Public keys: the published X25519 vectors, agreement with libsodium and
 * OpenSSL on every multiplication path, clamping, canonical output and
 * buffer handling.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "key_hex.h"
#include "x25519_paths.h"

namespace {

std::string public_hex(const wg_key_bytes priv)
{
	wg_key_bytes pub;
	wg_generate_public_key(pub, priv);
	return key_to_hex(pub);
}

/* p = 2^255 - 19, little-endian. */
bool below_p(const wg_key_bytes k)
{
	if (k[31] != 0x7F)
		return k[31] < 0x7F;
	for (int i = 30; i >= 1; --i)
		if (k[i] != 0xFF)
			return true;
	return k[0] < 0xED;
}

class PublicKey : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

const struct {
	const char *priv, *pub;
} published[] = {
	/* RFC 7748 section 6.1, Alice and Bob. */
	{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
	 "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
	{"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
	 "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
	/* RFC 7748 section 5.2, first iteration: scalar 9 on u = 9. */
	{"0900000000000000000000000000000000000000000000000000000000000000",
	 "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
};

TEST_F(PublicKey, PublishedVectors)
{
	for (const auto &c : published) {
		wg_key_bytes priv;
		key_from_hex(priv, c.priv);
		EXPECT_EQ(public_hex(priv), c.pub) << c.priv;
	}
}

/* Random scalars, unclamped, plus the edge patterns: libsodium clamps the
 * same way, so both must agree byte for byte, and every output is the
 * canonical value below p. */
TEST_F(PublicKey, AgreesWithLibsodium)
{
	std::mt19937 rng(25519);
	for (int n = 0; n < 200; ++n) {
		wg_key_bytes priv, ours, theirs;
		if (n < 2)
			std::memset(priv, n ? 0xFF : 0x00, sizeof(priv));
		else
			random_key(rng, priv);
		wg_generate_public_key(ours, priv);
		ASSERT_EQ(crypto_scalarmult_base(theirs, priv), 0);
		ASSERT_EQ(key_to_hex(ours), key_to_hex(theirs)) << key_to_hex(priv);
		ASSERT_EQ(ours[31] & 0x80, 0);
		ASSERT_TRUE(below_p(ours));
	}
}

TEST_F(PublicKey, ClampedBitsDoNotMatter)
{
	std::mt19937 rng(9);
	for (int n = 0; n < 4; ++n) {
		wg_key_bytes priv;
		random_key(rng, priv);
		const std::string expected = public_hex(priv);
		for (int v = 0; v < 32; ++v) {
			wg_key_bytes variant;
			std::memcpy(variant, priv, sizeof(variant));
			variant[0] = (uint8_t)((variant[0] & 0xF8) | (v & 7));
			variant[31] = (uint8_t)((variant[31] & 0x3F) | ((v >> 3) << 6));
			ASSERT_EQ(public_hex(variant), expected) << v;
		}
	}
}

TEST_F(PublicKey, PrivateKeyBufferIsReadOnlyOrMayBeTheOutput)
{
	wg_key_bytes priv, copy, pub;
	key_from_hex(priv, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
	priv[0] |= 7; /* unclamped, so clamping the caller's buffer would show */
	priv[31] |= 0x80;
	std::memcpy(copy, priv, sizeof(copy));
	wg_generate_public_key(pub, priv);
	EXPECT_EQ(std::memcmp(priv, copy, 32), 0);
	EXPECT_EQ(key_to_hex(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

	wg_generate_public_key(priv, priv);
	EXPECT_EQ(key_to_hex(priv), key_to_hex(pub));
}

/* OpenSSL's X25519 of the base point, which clamps as we do. */
void openssl_public(wg_key_bytes pub, const wg_key_bytes priv)
{
	EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
	ASSERT_NE(pkey, nullptr);
	size_t len = 32;
	const int rc = EVP_PKEY_get_raw_public_key(pkey, pub, &len);
	EVP_PKEY_free(pkey);
	ASSERT_EQ(rc, 1);
	ASSERT_EQ(len, 32u);
}

/* Each multiplication path, forced, wherever this CPU can run it. */
class EveryPath : public ::testing::TestWithParam<size_t> {
protected:
	const x25519_path &path = x25519_paths[GetParam()];

	void SetUp() override
	{
		if (!path.runs())
			GTEST_SKIP() << "this CPU cannot run the " << path.name << " path";
	}

	std::string public_hex(const wg_key_bytes priv) const
	{
		wg_key_bytes pub;
		x25519_public_key(pub, priv, path.mul);
		return key_to_hex(pub);
	}
};

TEST_P(EveryPath, PublishedVectors)
{
	for (const auto &c : published) {
		wg_key_bytes priv;
		key_from_hex(priv, c.priv);
		EXPECT_EQ(public_hex(priv), c.pub) << c.priv;
	}
}

/* Unclamped random scalars and the all-zero and all-ones keys. */
TEST_P(EveryPath, AgreesWithOpenSSL)
{
	std::mt19937 rng(7748);
	for (int n = 0; n < 3000; ++n) {
		wg_key_bytes priv, theirs;
		if (n < 2)
			std::memset(priv, n ? 0xFF : 0x00, sizeof(priv));
		else
			random_key(rng, priv);
		ASSERT_NO_FATAL_FAILURE(openssl_public(theirs, priv));
		ASSERT_EQ(public_hex(priv), key_to_hex(theirs)) << key_to_hex(priv);
	}
}

/* Every path computes the same products and reduction, so its limbs equal
 * the plain path's exactly.  The operands sit at the edges of what the
 * ladder feeds a multiplication (limbs within +-(2^17 + 76)): a lane, shift
 * or sign slip shows here limb by limb, with the operands that caused it. */
TEST_P(EveryPath, MultipliesAsThePlainPathDoes)
{
	constexpr int64_t edge = (1 << 17) + 76;
	std::vector<std::vector<int64_t>> operands = {
		std::vector<int64_t>(16, edge),
		std::vector<int64_t>(16, -edge),
		std::vector<int64_t>(16, 0),
	};
	std::vector<int64_t> alternating(16), single(16, 0);
	for (int i = 0; i < 16; ++i)
		alternating[i] = i & 1 ? -edge : edge;
	single[15] = edge;
	operands.push_back(alternating);
	operands.push_back(single);
	/* Times one, carries that cross every limb: up and out of limb 15 in
	 * the first pass, then again in the second after the fold (limb 15 at
	 * 2^17 - 1 over a field of 0xFFFF limbs), and a value just above
	 * -2^256 whose fold makes the sum negative, so that the second pass
	 * takes one unit away from the top. */
	std::vector<int64_t> one(16, 0), ripple_first(16, 0xFFFF), ripple_second(16, 0xFFFF), negative(16, 0);
	one[0] = 1;
	ripple_first[0] = 0x10000;
	ripple_second[15] = 0x1FFFF;
	negative[0] = 5;
	negative[15] = -0x10000;
	for (const auto &v : {one, ripple_first, ripple_second, negative})
		operands.push_back(v);
	std::mt19937_64 rng(25519);
	std::uniform_int_distribution<int64_t> limb(-edge, edge);
	for (int n = 0; n < 200; ++n) {
		std::vector<int64_t> v(16);
		for (int64_t &l : v)
			l = limb(rng);
		operands.push_back(v);
	}

	for (const auto &x : operands)
		for (const auto &y : operands) {
			fe25519 ours, plain;
			path.mul(ours, x.data(), y.data());
			fe_mul_plain(plain, x.data(), y.data());
			ASSERT_EQ(std::vector<int64_t>(ours, ours + 16), std::vector<int64_t>(plain, plain + 16))
				<< ::testing::PrintToString(x) << " times " << ::testing::PrintToString(y);
		}
}

INSTANTIATE_TEST_SUITE_P(Paths, EveryPath, ::testing::Range<size_t>(0, x25519_path_count),
			 [](const ::testing::TestParamInfo<size_t> &info) { return x25519_paths[info.param].name; });

/* The library takes the widest path the CPU runs. */
TEST(ChosenPath, IsTheWidestThatRuns)
{
	fe_mul_fn *widest = nullptr;
	for (size_t i = 0; i < x25519_path_count; ++i)
		if (x25519_paths[i].runs())
			widest = x25519_paths[i].mul;
	EXPECT_EQ(x25519_chosen_mul(), widest);
}

} // namespace
