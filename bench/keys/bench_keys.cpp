/*
 * Key utilities beside their peers, in one run: public-key derivation against
 * OpenSSL's X25519 and libsodium's crypto_scalarmult_base, and a base64 round
 * trip of a key against libsodium's constant-time codec.  The ratios
 * (ours / peer, lower is better) are printed after the table.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_ratio.h"
#include "wgctl_api.h"

namespace {

/* A fixed, clamped private key: the work does not depend on its value. */
const wg_key_bytes private_key = {
	0x70, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
	0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x6a,
};

void public_key_ours(benchmark::State &state)
{
	wg_key_bytes pub;
	for (auto _ : state) {
		wg_generate_public_key(pub, private_key);
		benchmark::DoNotOptimize(pub);
	}
}

void public_key_openssl(benchmark::State &state)
{
	wg_key_bytes pub;
	for (auto _ : state) {
		/* OpenSSL derives the public half when the key object is made. */
		EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, 32);
		size_t len = sizeof(pub);
		if (!pkey || EVP_PKEY_get_raw_public_key(pkey, pub, &len) != 1 || len != 32) {
			state.SkipWithError("OpenSSL X25519 failed");
			EVP_PKEY_free(pkey);
			break;
		}
		EVP_PKEY_free(pkey);
		benchmark::DoNotOptimize(pub);
	}
}

void public_key_sodium(benchmark::State &state)
{
	wg_key_bytes pub;
	for (auto _ : state) {
		if (crypto_scalarmult_base(pub, private_key) != 0) {
			state.SkipWithError("crypto_scalarmult_base failed");
			break;
		}
		benchmark::DoNotOptimize(pub);
	}
}

void base64_ours(benchmark::State &state)
{
	wg_key_text text;
	wg_key_bytes key;
	for (auto _ : state) {
		wg_key_to_base64(text, private_key);
		benchmark::DoNotOptimize(text);
		if (wg_key_from_base64(key, text) != 0) {
			state.SkipWithError("decode failed");
			break;
		}
		benchmark::DoNotOptimize(key);
	}
}

void base64_sodium(benchmark::State &state)
{
	const int variant = sodium_base64_VARIANT_ORIGINAL;
	char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
	wg_key_bytes key;
	size_t len;
	for (auto _ : state) {
		sodium_bin2base64(text, sizeof(text), private_key, 32, variant);
		benchmark::DoNotOptimize(text);
		if (sodium_base642bin(key, sizeof(key), text, 44, nullptr, &len, nullptr, variant) != 0 ||
		    len != 32) {
			state.SkipWithError("sodium_base642bin failed");
			break;
		}
		benchmark::DoNotOptimize(key);
	}
}

struct bench_entry {
	const char *name;
	void (*fn)(benchmark::State &);
};

const bench_entry benches[] = {
	{"public_key_ours", public_key_ours},
	{"public_key_openssl", public_key_openssl},
	{"public_key_sodium", public_key_sodium},
	{"base64_ours", base64_ours},
	{"base64_sodium", base64_sodium},
};

/* The machines this runs on are shared, and their speed drifts within a
 * run.  Each contender therefore runs in several short rounds, interleaved
 * with its peers, and the fastest round of each is the one compared. */
constexpr int rounds = 5;

void register_rounds()
{
	for (int round = 0; round < rounds; ++round) {
		for (const bench_entry &b : benches)
			benchmark::RegisterBenchmark(b.name, b.fn)->MinTime(0.1);
	}
}

void print_ratio(const fastest_reporter &rep, const std::string &ours, const char *peer, const std::string &label)
{
	double a = rep.ns(ours), b = rep.ns(peer);
	if (a <= 0 || b <= 0)
		return;
	std::printf("ratio %s: %.2f (%.1f ns / %.1f ns)\n", label.c_str(), a / b, a, b);
}

} // namespace

int main(int argc, char **argv)
{
	if (sodium_init() < 0) {
		std::fprintf(stderr, "sodium_init failed\n");
		return 1;
	}
	register_rounds();
	fastest_reporter rep(fastest_reporter::by_function);
	if (!run_benchmarks(argc, argv, rep))
		return 1;
	print_ratio(rep, "public_key_ours", "public_key_openssl", "public key ours/OpenSSL X25519");
	print_ratio(rep, "public_key_ours", "public_key_sodium", "public key ours/libsodium");
	print_ratio(rep, "base64_ours", "base64_sodium", "base64 encode+decode ours/libsodium");
	return 0;
}
