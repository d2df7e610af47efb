/*
 * Key text: a 32-byte key as 44 characters of standard padded base64.
 *
 * Keys are secrets, so nothing here branches on or indexes memory by a key
 * byte or a key character.  Characters are mapped by arithmetic: for the
 * small values involved, (x >> 8) is 0 when x lies in 0..255 and -1 when x is
 * negative, so ((x >> 8) & k) adds k exactly when x < 0.  The only decisions
 * taken on the text are its length and its pad character, which are shape,
 * not content.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "s2s_internal.h"
#include "wgctl_api.h"

namespace {

/* 'A' + v, moved on into the next run of the alphabet at each of its
 * boundaries: past 25 by 6 (from 'Z' + 1 to 'a'), past 51 back by 75 (to
 * '0'), past 61 back by 15 (to '+') and past 62 on by 3 (to '/'). */
char encode_base64_char(int32_t v)
{
	return (char)(v + 'A' + (((25 - v) >> 8) & 6) - (((51 - v) >> 8) & 75) -
		      (((61 - v) >> 8) & 15) + (((62 - v) >> 8) & 3));
}

void encode_base64_group(char dest[4], const uint8_t src[3])
{
	const int32_t d[4] = {
		src[0] >> 2,
		((src[0] << 4) | (src[1] >> 4)) & 63,
		((src[1] << 2) | (src[2] >> 6)) & 63,
		src[2] & 63,
	};

	for (int i = 0; i < 4; ++i)
		dest[i] = encode_base64_char(d[i]);
}

/* Each ((lo - 1 - c) & (c - (hi + 1))) >> 8 is -1 exactly for lo <= c <= hi,
 * and then lets through the character's value plus one, which cancels the
 * starting -1; anything outside the alphabet leaves the -1 alone. */
int32_t decode_base64_char(int32_t c)
{
	return -1 + (((('A' - 1 - c) & (c - ('Z' + 1))) >> 8) & (c - 'A' + 1)) +
	       (((('a' - 1 - c) & (c - ('z' + 1))) >> 8) & (c - 'a' + 27)) +
	       (((('0' - 1 - c) & (c - ('9' + 1))) >> 8) & (c - '0' + 53)) +
	       (((('+' - 1 - c) & (c - ('+' + 1))) >> 8) & 63) +
	       (((('/' - 1 - c) & (c - ('/' + 1))) >> 8) & 64);
}

/* The 24-bit value of four characters, or a negative number if any of them
 * is not in the alphabet (its -1 sets the sign bit through the OR). */
int32_t decode_base64_group(const char src[4])
{
	int32_t val = 0;

	/* Read as signed 8-bit, so bytes 0x80..0xFF are negative and match
	 * no range. */
	for (int i = 0; i < 4; ++i)
		val |= (int32_t)((uint32_t)decode_base64_char((int8_t)src[i]) << (18 - 6 * i));
	return val;
}

} // namespace

extern "C" WG_API void wg_key_to_base64(wg_key_text text, const wg_key_bytes key)
{
	for (int g = 0; g < 10; ++g)
		encode_base64_group(&text[g * 4], &key[g * 3]);

	uint8_t tail[3] = {key[30], key[31], 0};
	encode_base64_group(&text[40], tail);
	secure_wipe(tail, sizeof(tail));
	text[43] = '=';
	text[44] = '\0';
}

extern "C" WG_API int wg_key_from_base64(wg_key_bytes key, const char *text)
{
	if (!key || !text || strlen(text) != 44 || text[43] != '=') {
		errno = EINVAL;
		return -EINVAL;
	}

	/* Volatile so that the compiler cannot turn the accumulation into an
	 * early exit at the first bad group. */
	volatile uint8_t ret = 0;
	int32_t val;

	for (int g = 0; g < 10; ++g) {
		val = decode_base64_group(&text[g * 4]);
		ret = ret | ((uint32_t)val >> 31);
		key[g * 3 + 0] = (uint8_t)(val >> 16);
		key[g * 3 + 1] = (uint8_t)(val >> 8);
		key[g * 3 + 2] = (uint8_t)val;
	}

	/* The last character carries four key bits; its two low bits land in
	 * the low byte of val and must be zero, so only the canonical text of
	 * a key is accepted. */
	char tail[4] = {text[40], text[41], text[42], 'A'};
	val = decode_base64_group(tail);
	ret = ret | ((uint32_t)val >> 31) | (val & 0xff);
	key[30] = (uint8_t)(val >> 16);
	key[31] = (uint8_t)(val >> 8);
	secure_wipe(&val, sizeof(val));
	secure_wipe(tail, sizeof(tail));

	errno = EINVAL & ~((ret - 1) >> 8);
	return -errno;
}

/* The OR of all bytes is 0 only for the zero key; (acc - 1) >> 8 then has its
 * low bit set, for any other acc (1..255) it is 0.  The loop has a fixed trip
 * count and no test inside it. */
extern "C" WG_API bool wg_key_is_zero(const wg_key_bytes key)
{
	uint32_t acc = 0;

	for (int i = 0; i < 32; ++i)
		acc |= key[i];
	return 1 & ((acc - 1) >> 8);
}
