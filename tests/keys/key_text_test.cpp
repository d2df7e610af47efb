// Key text: the fixed encodings, agreement with a reference base64 codec,
// which characters each position accepts, and the errno contract.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "key_hex.h"

namespace {

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(const wg_key_bytes key)
{
	wg_key_text text;
	std::memset(text, 'x', sizeof(text));
	wg_key_to_base64(text, key);
	EXPECT_EQ(text[44], '\0');
	return std::string(text, 44);
}

TEST(KeyText, FixedKeys)
{
	struct {
		uint8_t fill;
		const char *text;
	} cases[] = {
		{0x00, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
		{0xFF, "//////////////////////////////////////////8="},
	};
	for (const auto &c : cases) {
		wg_key_bytes key, back;
		std::memset(key, c.fill, sizeof(key));
		EXPECT_EQ(encode(key), c.text);
		std::memset(back, 0x5A, sizeof(back));
		ASSERT_EQ(wg_key_from_base64(back, c.text), 0) << c.text;
		EXPECT_EQ(std::memcmp(back, key, 32), 0) << c.text;
	}
	wg_key_bytes zero;
	ASSERT_EQ(wg_key_from_base64(zero, cases[0].text), 0);
	EXPECT_TRUE(wg_key_is_zero(zero));
}

// OpenSSL's encoder is the reference: every 6-bit value turns up at every
// position many times over these keys.
TEST(KeyText, AgreesWithReferenceAndRoundTrips)
{
	std::mt19937 rng(7748);
	for (int n = 0; n < 5000; ++n) {
		wg_key_bytes key, back;
		random_key(rng, key);
		unsigned char ref[45];
		ASSERT_EQ(EVP_EncodeBlock(ref, key, 32), 44);
		std::string text = encode(key);
		ASSERT_EQ(text, std::string((const char *)ref, 44));
		ASSERT_EQ(wg_key_from_base64(back, text.c_str()), 0) << text;
		ASSERT_EQ(std::memcmp(back, key, 32), 0) << text;
	}
}

// Every byte at every position of a valid text: accepted exactly when it is
// in the alphabet and, at index 42, also carries no bits beyond the key's
// last four.  An accepted text must decode to a key that encodes back to it.
TEST(KeyText, AcceptsExactlyTheAlphabetAtEachPosition)
{
	const std::string valid = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
	const std::string last_char = "AEIMQUYcgkosw048";
	int accepted_at_42 = 0;

	for (int pos = 0; pos <= 42; ++pos) {
		for (int b = 1; b < 256; ++b) {
			std::string text = valid;
			text[pos] = (char)b;
			bool in_alphabet = alphabet.find((char)b) != std::string::npos;
			bool expect = pos == 42 ? last_char.find((char)b) != std::string::npos : in_alphabet;
			wg_key_bytes key;
			errno = 0;
			int rc = wg_key_from_base64(key, text.c_str());
			if (expect) {
				ASSERT_EQ(rc, 0) << "pos " << pos << " byte " << b;
				ASSERT_EQ(encode(key), text);
			} else {
				ASSERT_EQ(rc, -EINVAL) << "pos " << pos << " byte " << b;
				ASSERT_EQ(errno, EINVAL);
			}
			if (pos == 42 && rc == 0)
				++accepted_at_42;
		}
	}
	EXPECT_EQ(accepted_at_42, 16);
}

TEST(KeyText, NamedBadCharacters)
{
	const char *cases[] = {
		"=wdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=", // '=' at the start
		"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC==", // '=' at index 42
		"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25L=o=", // '=' at index 41
		"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCB=", // surplus bits at index 42
		"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCp=",
		"dwdt-nMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=", // URL-safe alphabet
		"dwdt_nMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
		"dwdt nMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
		"dwdt\x80nMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
		"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC\xff=",
	};
	for (const char *text : cases) {
		wg_key_bytes key;
		errno = 0;
		EXPECT_EQ(wg_key_from_base64(key, text), -EINVAL) << text;
		EXPECT_EQ(errno, EINVAL) << text;
	}
}

// Texts of the wrong shape, and null arguments, are refused before the key
// is touched.
TEST(KeyText, WrongShapeLeavesKeyUntouched)
{
	const char *cases[] = {
		"",
		"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",    // 43, no pad
		"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n", // 45, newline kept
		"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=A",
		"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCoA",   // 44, no pad
	};
	for (const char *text : cases) {
		wg_key_bytes key;
		std::memset(key, 0xA5, sizeof(key));
		errno = 0;
		EXPECT_EQ(wg_key_from_base64(key, text), -EINVAL) << text;
		EXPECT_EQ(errno, EINVAL) << text;
		for (uint8_t b : key)
			ASSERT_EQ(b, 0xA5) << text;
	}
	// No text, or nowhere to put the key.
	wg_key_bytes key;
	std::memset(key, 0xA5, sizeof(key));
	errno = 0;
	EXPECT_EQ(wg_key_from_base64(key, nullptr), -EINVAL);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(key[0], 0xA5);
	errno = 0;
	EXPECT_EQ(wg_key_from_base64(nullptr, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="), -EINVAL);
	EXPECT_EQ(errno, EINVAL);
}

TEST(KeyText, SuccessClearsErrno)
{
	wg_key_bytes key;
	errno = ENOMEM;
	ASSERT_EQ(wg_key_from_base64(key, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="), 0);
	EXPECT_EQ(errno, 0);
}

TEST(KeyText, IsZeroSeesEveryBit)
{
	wg_key_bytes key = {0};
	EXPECT_TRUE(wg_key_is_zero(key));
	for (int bit = 0; bit < 256; ++bit) {
		std::memset(key, 0, sizeof(key));
		key[bit / 8] = (uint8_t)(1u << (bit % 8));
		ASSERT_FALSE(wg_key_is_zero(key)) << "bit " << bit;
	}
	std::memset(key, 0xFF, sizeof(key));
	EXPECT_FALSE(wg_key_is_zero(key));
}

} // namespace
