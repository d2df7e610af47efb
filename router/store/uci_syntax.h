/* How UCI text spells names: which names are allowed.  Shared by libuci
 * and the uci tool, which turns package names into file names of its own;
 * inline, so nothing here is exported from the library. */
#ifndef ROUTER_STORE_UCI_SYNTAX_H
#define ROUTER_STORE_UCI_SYNTAX_H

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

#endif
