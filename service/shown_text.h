/*
 * A stored text as a message shows it: the service's messages go to the
 * system log a line each, and a stored value is whatever anyone put into
 * the store, so that a newline in it would add a line of its own making
 * and a long one would flood the log.
 */
#ifndef SERVICE_SHOWN_TEXT_H
#define SERVICE_SHOWN_TEXT_H

#include <cstdio>
#include <string>

/* At most this many bytes of a text are shown; a longer one ends in "...". */
constexpr size_t shown_text_max = 64;

/* text on one line: a control byte, a byte past ASCII, the quote and the
 * backslash as escapes (\n, \t, \xHH, \', \\), the rest as it is. */
inline std::string shown_text(const char *text)
{
	std::string out;
	size_t n = 0;
	for (; text[n] && n < shown_text_max; ++n) {
		const unsigned char c = static_cast<unsigned char>(text[n]);
		if (c == '\n') {
			out += "\\n";
		} else if (c == '\t') {
			out += "\\t";
		} else if (c == '\\' || c == '\'') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20 || c >= 0x7f) {
			char hex[5];
			std::snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		} else {
			out += static_cast<char>(c);
		}
	}
	if (text[n])
		out += "...";
	return out;
}

#endif
