/*
 * Public keys: the published X25519 vectors, agreement with libsodium and
 * OpenSSL, clamping, canonical output and buffer handling.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <string>

#include "key_hex.h"
#include "wgctl_api.h"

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

/* The peers' X25519 of the base point, each of which clamps as we do. */
bool sodium_public(wg_key_bytes pub, const wg_key_bytes priv)
{
	return crypto_scalarmult_base(pub, priv) == 0;
}

bool openssl_public(wg_key_bytes pub, const wg_key_bytes priv)
{
	EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
	if (!pkey)
		return false;
	size_t len = 32;
	const int rc = EVP_PKEY_get_raw_public_key(pkey, pub, &len);
	EVP_PKEY_free(pkey);
	return rc == 1 && len == 32;
}

/* Random scalars, unclamped, plus the all-zero and all-ones keys: both
 * peers must agree byte for byte, and every output is the canonical value
 * below p. */
TEST_F(PublicKey, AgreesWithPeers)
{
	const struct {
		const char *name;
		bool (*public_key)(wg_key_bytes pub, const wg_key_bytes priv);
	} peers[] = {
		{"libsodium", sodium_public},
		{"OpenSSL", openssl_public},
	};
	for (const auto &peer : peers) {
		SCOPED_TRACE(peer.name);
		std::mt19937 rng(7748);
		for (int n = 0; n < 1500; ++n) {
			wg_key_bytes priv, ours, theirs;
			if (n < 2)
				std::memset(priv, n ? 0xFF : 0x00, sizeof(priv));
			else
				random_key(rng, priv);
			wg_generate_public_key(ours, priv);
			ASSERT_TRUE(peer.public_key(theirs, priv)) << key_to_hex(priv);
			ASSERT_EQ(key_to_hex(ours), key_to_hex(theirs)) << key_to_hex(priv);
			ASSERT_EQ(ours[31] & 0x80, 0);
			ASSERT_TRUE(below_p(ours));
		}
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

} // namespace
