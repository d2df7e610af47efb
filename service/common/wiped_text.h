/* Text that may hold keys (a package's file, its values, a pending change),
 * kept so that no copy of it is left in freed memory: a buffer is zeroed
 * before it is given back, and one that must grow is copied into a bigger
 * one and zeroed, instead of being left to the allocator as it is.  Shared
 * by the service's reads (fd_io.h) and our stand-ins for libuci and the uci
 * tool; inline, so nothing here is exported. */
#ifndef SERVICE_COMMON_WIPED_TEXT_H
#define SERVICE_COMMON_WIPED_TEXT_H

#include <cstring>
#include <string>
#include <string.h>

/* Zeroes every byte s holds or has room for, and empties it. */
inline void wipe_text(std::string &s)
{
	s.resize(s.capacity());
	explicit_bzero(&s[0], s.size());
	s.clear();
}

/* Zeroes a C string the store allocated. */
inline void wipe_cstr(char *s)
{
	if (s)
		explicit_bzero(s, strlen(s));
}

/* Makes room for more bytes after s's text, moving it to a bigger buffer and
 * zeroing the old one when it has to. */
inline void reserve_wiped(std::string &s, size_t more)
{
	if (s.capacity() - s.size() >= more)
		return;
	size_t want = s.size() + more;
	std::string bigger;
	bigger.reserve(want < 2 * s.capacity() ? 2 * s.capacity() : want);
	bigger.append(s);
	wipe_text(s);
	s.swap(bigger);
}

inline void append_wiped(std::string &s, const char *text, size_t n)
{
	reserve_wiped(s, n);
	s.append(text, n);
}

inline void append_wiped(std::string &s, const char *text)
{
	append_wiped(s, text, strlen(text));
}

inline void append_wiped(std::string &s, char c)
{
	append_wiped(s, &c, 1);
}

#endif
