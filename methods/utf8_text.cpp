/* Checking text for UTF-8, character by character. */
#include "utf8_text.h"

namespace {

/* What starts at s, of which len bytes are there: the length of a
 * well-formed UTF-8 character (no overlong forms, no surrogates, nothing
 * above U+10FFFF, as the JSON strings take them); -1 for the start of one
 * that the end of the text cuts off; 0 for a byte that starts none. */
int utf8_char_len(const unsigned char *s, size_t len)
{
	struct lead {
		unsigned char lo, hi;               /* the first byte's range */
		unsigned char second_lo, second_hi; /* the second byte's range */
		size_t len;
	};
	static constexpr lead leads[] = {
		{ 0x00, 0x7f, 0x00, 0x00, 1 }, { 0xc2, 0xdf, 0x80, 0xbf, 2 },
		{ 0xe0, 0xe0, 0xa0, 0xbf, 3 }, { 0xe1, 0xec, 0x80, 0xbf, 3 },
		{ 0xed, 0xed, 0x80, 0x9f, 3 }, { 0xee, 0xef, 0x80, 0xbf, 3 },
		{ 0xf0, 0xf0, 0x90, 0xbf, 4 }, { 0xf1, 0xf3, 0x80, 0xbf, 4 },
		{ 0xf4, 0xf4, 0x80, 0x8f, 4 },
	};
	for (const lead &l : leads) {
		if (s[0] < l.lo || s[0] > l.hi)
			continue;
		size_t have = l.len < len ? l.len : len;
		if (have > 1 && (s[1] < l.second_lo || s[1] > l.second_hi))
			return 0;
		for (size_t i = 2; i < have; i++) {
			if ((s[i] & 0xc0) != 0x80)
				return 0;
		}
		return have < l.len ? -1 : (int)l.len;
	}
	return 0;
}

} // namespace

/*
 * Text as a JSON string, which takes only UTF-8: a byte that
 * starts no character becomes '?', so one stray byte does not cost the whole
 * status, and a character cut off by the end of the buffer is dropped.
 */
json_t *utf8_json_string(char *text, size_t len)
{
	auto *s = reinterpret_cast<unsigned char *>(text);
	for (size_t i = 0; i < len;) {
		int n = utf8_char_len(s + i, len - i);
		if (n < 0) {
			len = i;
		} else if (n == 0) {
			s[i++] = '?';
		} else {
			i += (size_t)n;
		}
	}
	json_t *str = json_stringn(text, len);
	return str ? str : json_string("");
}
