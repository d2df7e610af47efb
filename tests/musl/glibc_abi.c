/*
 * Debian builds jansson and libmnl against glibc only, and with
 * _FORTIFY_SOURCE: besides what every C library has, they import five
 * entries that are glibc's alone.  To run those very builds under musl,
 * the program that loads the module defines the five over musl's own
 * functions, with glibc's meaning: the checked forms abort when the
 * destination is smaller than the length given, and the character table
 * has glibc's layout.  Exported from the program (-rdynamic), they are
 * found before anything the libraries could bring.
 */
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int __fprintf_chk(FILE *f, int flag, const char *format, ...)
{
	va_list ap;
	(void)flag;
	va_start(ap, format);
	int n = vfprintf(f, format, ap);
	va_end(ap);
	return n;
}

int __vsnprintf_chk(char *s, size_t max, int flag, size_t size, const char *format, va_list ap)
{
	(void)flag;
	if (size < max)
		abort();
	return vsnprintf(s, max, format, ap);
}

int __snprintf_chk(char *s, size_t max, int flag, size_t size, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int n = __vsnprintf_chk(s, max, flag, size, format, ap);
	va_end(ap);
	return n;
}

char *__strncpy_chk(char *dest, const char *src, size_t n, size_t size)
{
	if (size < n)
		abort();
	return strncpy(dest, src, n);
}

/* glibc's classes, one bit each in the order of the table below, in a
 * 16-bit word whose bytes are swapped, as glibc's _ISbit lays them out on
 * a little-endian CPU (both CPUs this runs on, x86-64 and mipsel), for
 * -128 to 255: in the C locale only 0 to 127 have a class. */

static unsigned short ctype_bit(int bit)
{
	return (unsigned short)(bit < 8 ? (1u << bit) << 8 : (1u << bit) >> 8);
}

static unsigned short ctype_table[384];
static const unsigned short *ctype_table_start = ctype_table + 128;

const unsigned short **__ctype_b_loc(void)
{
	static int (*const classes[])(int) = {isupper, islower, isalpha, isdigit, isxdigit, isspace,
					       isprint, isgraph, isblank, iscntrl, ispunct, isalnum};
	if (!ctype_table[128 + 'A'])
		for (int c = 0; c < 128; ++c)
			for (int bit = 0; bit < (int)(sizeof classes / sizeof classes[0]); ++bit)
				if (classes[bit](c))
					ctype_table[128 + c] |= ctype_bit(bit);
	return &ctype_table_start;
}
