/* How UCI text spells names and values: which names are allowed, and a
 * value in single quotes.  Shared by libuci, which writes the files, and
 * the uci tool, which shows values in the same quoting and turns package
 * names into file names of its own; inline, so nothing here is exported
 * from the library. */
#ifndef ROUTER_STORE_UCI_SYNTAX_H
#define ROUTER_STORE_UCI_SYNTAX_H

#include <string>

#include "wiped_text.h"

inline bool uci_name_char(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/* A section or option name: [A-Za-z0-9_]+ */
inline bool valid_name(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++)
		if (!uci_name_char((unsigned char)*s))
			return false;
	return true;
}

/* A section type: [A-Za-z0-9_-]+ */
inline bool valid_type(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++)
		if (!uci_name_char((unsigned char)*s) && *s != '-')
			return false;
	return true;
}

/* Package names become file names: no dots, no slashes. */
inline bool valid_package_name(const char *s)
{
	return valid_type(s);
}

/* v in single quotes, each quote in it as '\'' : read back by the store's
 * parser and by a POSIX shell alike.  Appended to out without leaving a
 * copy of the value behind, as a value may be a key. */
inline void append_quoted(std::string &out, const char *v)
{
	append_wiped(out, '\'');
	for (; *v; v++) {
		if (*v == '\'')
			append_wiped(out, "'\\''");
		else
			append_wiped(out, *v);
	}
	append_wiped(out, '\'');
}

inline std::string quote_value(const char *v)
{
	std::string out;
	append_quoted(out, v);
	return out;
}

#endif
