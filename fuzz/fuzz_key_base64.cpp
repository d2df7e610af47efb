/*
 * wg_key_from_base64 against a plain decoder written for clarity rather than
 * constant time: both must give the same verdict and, when they accept, the
 * same 32 bytes.  Accepted texts must re-encode to themselves, and the input
 * read as a key must survive encode and decode.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "wgctl_api.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* The character's place in the alphabet, -1 for any other. */
int plain_value(char c)
{
	const char *at = c ? strchr(alphabet, c) : nullptr;
	return at ? (int)(at - alphabet) : -1;
}

char plain_char(unsigned v)
{
	return alphabet[v & 63];
}

/* 43 characters carry 258 bits: 256 key bits and two that must be zero. */
bool plain_decode(uint8_t key[32], const char *text)
{
	if (strlen(text) != 44 || text[43] != '=')
		return false;
	uint32_t acc = 0;
	int bits = 0, out = 0;
	for (int i = 0; i < 43; ++i) {
		int v = plain_value(text[i]);
		if (v < 0)
			return false;
		acc = (acc << 6) | (uint32_t)v;
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			key[out++] = (uint8_t)(acc >> bits);
		}
	}
	return out == 32 && bits == 2 && (acc & 3) == 0;
}

void plain_encode(char text[45], const uint8_t key[32])
{
	uint32_t acc = 0;
	int bits = 0, out = 0;
	for (int i = 0; i < 32; ++i) {
		acc = (acc << 8) | key[i];
		bits += 8;
		while (bits >= 6) {
			bits -= 6;
			text[out++] = plain_char(acc >> bits);
		}
	}
	text[out++] = plain_char(acc << (6 - bits));
	text[out++] = '=';
	text[out] = '\0';
}

bool plain_is_zero(const uint8_t key[32])
{
	for (int i = 0; i < 32; ++i)
		if (key[i])
			return false;
	return true;
}

/* The input as a zero-terminated text in a block of its own size, so that
 * reading past the terminator is caught. */
char *as_text(const uint8_t *data, size_t size)
{
	char *text = static_cast<char *>(malloc(size + 1));
	if (!text)
		abort();
	memcpy(text, data, size);
	text[size] = '\0';
	return text;
}

void check_decode(const char *text)
{
	uint8_t expect[32];
	const bool accept = plain_decode(expect, text);
	const bool shape_ok = strlen(text) == 44 && text[43] == '=';

	uint8_t key[32];
	memset(key, 0xa5, sizeof(key));
	errno = 12345;
	const int r = wg_key_from_base64(key, text);
	const int err = errno;

	if (accept) {
		if (r != 0 || err != 0 || memcmp(key, expect, 32) != 0)
			abort();
		char again[45];
		wg_key_to_base64(again, key);
		if (memcmp(again, text, 45) != 0)
			abort();
		if (wg_key_is_zero(key) != plain_is_zero(key))
			abort();
	} else {
		if (r != -EINVAL || err != EINVAL)
			abort();
		/* A text of the wrong shape must not touch the key at all. */
		if (!shape_ok)
			for (uint8_t b : key)
				if (b != 0xa5)
					abort();
	}
}

void check_round_trip(const uint8_t *data, size_t size)
{
	uint8_t key[32] = {};
	memcpy(key, data, size < 32 ? size : 32);

	char text[45], expect[45];
	memset(text, 'x', sizeof(text));
	wg_key_to_base64(text, key);
	plain_encode(expect, key);
	if (memcmp(text, expect, 45) != 0)
		abort();

	uint8_t back[32];
	if (wg_key_from_base64(back, text) != 0 || errno != 0 || memcmp(back, key, 32) != 0)
		abort();
	if (wg_key_is_zero(key) != plain_is_zero(key))
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 256)
		return 0;
	char *text = as_text(data, size);
	check_decode(text);
	free(text);
	check_round_trip(data, size);
	return 0;
}
