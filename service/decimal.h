/*
 * Decimal numbers as the router's programs read them from stored texts and
 * command lines.
 */
#ifndef ROUTER_PROGRAMS_DECIMAL_H
#define ROUTER_PROGRAMS_DECIMAL_H

/* Digits only, from lo to hi: a sign, blanks or a suffix are refused, not
 * read past, and so is a value out of range however many digits it has. */
inline bool parse_decimal(const char *text, unsigned long lo, unsigned long hi, unsigned long *out)
{
	if (!text || !*text)
		return false;
	unsigned long v = 0;
	for (const char *c = text; *c; ++c) {
		if (*c < '0' || *c > '9')
			return false;
		unsigned long digit = static_cast<unsigned long>(*c - '0');
		/* Checked before the step: where unsigned long is 32 bits a value
		 * past hi could otherwise wrap back into range. */
		if (digit > hi || v > (hi - digit) / 10)
			return false;
		v = v * 10 + digit;
	}
	if (v < lo)
		return false;
	*out = v;
	return true;
}

#endif
