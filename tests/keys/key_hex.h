/* Key fixtures: hex text and seeded random bytes. */
#ifndef TESTS_KEYS_KEY_HEX_H
#define TESTS_KEYS_KEY_HEX_H

#include <cstdio>
#include <random>
#include <string>

#include "wgctl_api.h"

// Converts keys between 32 bytes and lowercase hex, two digits per byte in array order; input text
// must hold 64 digits.
inline void key_from_hex(wg_key_bytes key, const char *hex)
{
	for (int i = 0; i < 32; ++i) {
		// Stays 0 when sscanf matches no hex digit.
		unsigned v = 0;
		std::sscanf(hex + 2 * i, "%2x", &v);
		key[i] = (uint8_t)v;
	}
}

inline std::string key_to_hex(const wg_key_bytes key)
{
	std::string s;
	char b[3];
	for (int i = 0; i < 32; ++i) {
		std::snprintf(b, sizeof(b), "%02x", key[i]);
		s += b;
	}
	return s;
}

inline void random_key(std::mt19937 &rng, wg_key_bytes key)
{
	// One draw per byte, low 8 bits kept.
	for (int i = 0; i < 32; ++i)
		key[i] = (uint8_t)rng();
}

#endif
