/*
 * Constant-time check, run under valgrind's memcheck.  The secret bytes are
 * marked undefined; memcheck then reports every conditional jump and every
 * memory address that depends on them.  The key functions must run without a
 * report (the text decoder's length test aside, which the suppression file
 * names).  Results are marked defined again only to compare them.
 *
 * "ct_keys control-table" and "ct_keys control-branch" run a table-driven and
 * a branching decoder on the same kind of input, so the tests can show that
 * memcheck would see such a leak.
 */
#include <valgrind/memcheck.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "wgctl_api.h"

namespace {

int failures;

void secret(const void *p, size_t len) { VALGRIND_MAKE_MEM_UNDEFINED(p, len); }
void declassify(const void *p, size_t len) { VALGRIND_MAKE_MEM_DEFINED(p, len); }

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "ct_keys: wrong result: %s\n", what);
		++failures;
	}
}

const wg_key_bytes alice_private = {
	0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
	0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a,
};
const wg_key_bytes alice_public = {
	0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
	0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a,
};
const char alice_text[] = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

void encode(void)
{
	wg_key_bytes key;
	wg_key_text text;
	memcpy(key, alice_private, sizeof(key));
	secret(key, sizeof(key));
	wg_key_to_base64(text, key);
	declassify(text, sizeof(text));
	check(strcmp(text, alice_text) == 0, "wg_key_to_base64");
}

/* The length and the pad at index 43 are the text's shape and may be
 * tested openly; the 43 characters before the pad are the secret. */
void decode(const char *input, int expected_rc, const char *what)
{
	char text[45];
	wg_key_bytes key;
	memcpy(text, input, sizeof(text));
	secret(text, 43);
	errno = 1234;
	int rc = wg_key_from_base64(key, text);
	int err = errno;
	declassify(&rc, sizeof(rc));
	declassify(&err, sizeof(err));
	check(rc == expected_rc && err == -expected_rc, what);
	if (expected_rc == 0) {
		declassify(key, sizeof(key));
		check(memcmp(key, alice_private, 32) == 0, what);
	}
}

void is_zero(void)
{
	wg_key_bytes key;
	for (int i = 0; i < 2; ++i) {
		memset(key, 0, sizeof(key));
		key[17] = (uint8_t)i;
		secret(key, sizeof(key));
		bool zero = wg_key_is_zero(key);
		declassify(&zero, sizeof(zero));
		check(zero == (i == 0), "wg_key_is_zero");
	}
}

void public_key(void)
{
	wg_key_bytes priv, pub;
	memcpy(priv, alice_private, sizeof(priv));
	secret(priv, sizeof(priv));
	wg_generate_public_key(pub, priv);
	declassify(pub, sizeof(pub));
	check(memcmp(pub, alice_public, 32) == 0, "wg_generate_public_key");
}

/* What memcheck must catch: a lookup table indexed by a character, and a
 * branch on one (with a side effect, so that it cannot become a conditional
 * move). */
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
volatile int slashes;

int table_decode(const char *text)
{
	static signed char table[256];
	memset(table, -1, sizeof(table));
	for (int i = 0; i < 64; ++i)
		table[(unsigned char)alphabet[i]] = (signed char)i;
	int acc = 0;
	for (int i = 0; i < 43; ++i)
		acc |= table[(unsigned char)text[i]];
	return acc;
}

int branch_decode(const char *text)
{
	for (int i = 0; i < 43; ++i)
		if (text[i] == '/')
			slashes = slashes + 1;
	return slashes;
}

int control(int (*leaky)(const char *))
{
	char text[45];
	memcpy(text, alice_text, sizeof(text));
	secret(text, 43);
	int acc = leaky(text);
	declassify(&acc, sizeof(acc));
	return acc == -1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "control-table") == 0)
		return control(table_decode);
	if (argc > 1 && strcmp(argv[1], "control-branch") == 0)
		return control(branch_decode);
	encode();
	decode(alice_text, 0, "wg_key_from_base64, valid text");
	decode("dwdtCnMYpX08Fs-yUbJmRd9ML4frwJkqsXf7pR25LCo=", -EINVAL, "wg_key_from_base64, bad character");
	decode("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCp=", -EINVAL, "wg_key_from_base64, surplus bits");
	is_zero();
	public_key();
	if (!RUNNING_ON_VALGRIND)
		fprintf(stderr, "ct_keys: not under valgrind, only the results were checked\n");
	return failures ? 1 : 0;
}
