/*
 * What a router's daemon does with the module, built against musl and run
 * by musl's loader: libs2s.so is opened with dlopen, every symbol bound at
 * once, and its functions called through dlsym.
 *
 *   musl_calls MODULE keys       the key functions (no kernel needed)
 *   musl_calls MODULE devices    the keys, then add, list, set, get and
 *                                del of a WireGuard interface on the
 *                                running kernel (root, wireguard loaded)
 *
 * Prints one line per check and exits non-zero at the first that fails.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wgctl_api.h"

#define BIND(name) __typeof__(name) *name##_p = (__typeof__(name) *)bind_symbol(module, #name)

static const char device_name[] = "wgmusl0";
static void *module;

static void *bind_symbol(void *handle, const char *name)
{
	void *sym = dlsym(handle, name);
	if (!sym) {
		fprintf(stderr, "musl_calls: %s: %s\n", name, dlerror());
		exit(1);
	}
	return sym;
}

static void check(int ok, const char *what)
{
	printf("musl_calls: %s: %s\n", what, ok ? "ok" : "FAILED");
	if (!ok)
		exit(1);
}

static void from_hex(wg_key_bytes key, const char *hex)
{
	for (int i = 0; i < 32; ++i) {
		unsigned byte;
		sscanf(hex + 2 * i, "%2x", &byte);
		key[i] = (uint8_t)byte;
	}
}

static void keys(void)
{
	BIND(wg_generate_public_key);
	BIND(wg_generate_private_key);
	BIND(wg_key_to_base64);
	BIND(wg_key_from_base64);
	BIND(wg_key_is_zero);
	wg_key_bytes priv, pub, want, back;
	wg_key_text text;

	/* RFC 7748 section 6.1, Alice. */
	from_hex(priv, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
	from_hex(want, "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
	wg_generate_public_key_p(pub, priv);
	check(memcmp(pub, want, 32) == 0, "the published X25519 vector");
	wg_key_to_base64_p(text, pub);
	check(wg_key_from_base64_p(back, text) == 0 && memcmp(back, pub, 32) == 0, "key text round trip");
	check(wg_key_from_base64_p(back, "not a key") == -EINVAL, "key text refused");
	wg_generate_private_key_p(priv);
	check(!wg_key_is_zero_p(priv) && (priv[0] & 7) == 0 && (priv[31] & 0xC0) == 0x40, "a random private key");
}

static int listed(const char *names)
{
	for (const char *n = names; *n; n += strlen(n) + 1)
		if (strcmp(n, device_name) == 0)
			return 1;
	return 0;
}

static void devices(void)
{
	BIND(wg_add_device);
	BIND(wg_del_device);
	BIND(wg_list_device_names);
	BIND(wg_set_device);
	BIND(wg_get_device);
	BIND(wg_free_device);
	BIND(wg_generate_private_key);
	BIND(wg_generate_public_key);

	check(wg_add_device_p(device_name) == 0, "wg_add_device");
	char *names = wg_list_device_names_p();
	check(names && listed(names), "wg_list_device_names lists it");
	free(names);

	wg_device_rec dev = {0};
	wg_peer_rec peer = {0};
	wg_allowed_ip_rec ip = {0};
	strcpy(dev.name, device_name);
	dev.flags = DEV_HAS_PRIVATE_KEY | DEV_HAS_LISTEN_PORT;
	wg_generate_private_key_p(dev.private_key);
	dev.listen_port = 51999;
	wg_key_bytes peer_private;
	wg_generate_private_key_p(peer_private);
	wg_generate_public_key_p(peer.public_key, peer_private);
	peer.flags = PEER_REPLACE_ALLOWED_IPS;
	ip.family = AF_INET;
	ip.ip4.s_addr = htonl(0x0A2A0000);
	ip.cidr = 16;
	peer.first_allowed_ip = peer.last_allowed_ip = &ip;
	dev.first_peer = dev.last_peer = &peer;
	check(wg_set_device_p(&dev) == 0, "wg_set_device");

	wg_device_rec *got = NULL;
	check(wg_get_device_p(&got, device_name) == 0 && got, "wg_get_device");
	wg_key_bytes want_public;
	wg_generate_public_key_p(want_public, dev.private_key);
	check(got->listen_port == 51999 && memcmp(got->public_key, want_public, 32) == 0,
	      "the device's port and public key read back");
	const wg_peer_rec *p = got->first_peer;
	check(p && !p->next_peer && memcmp(p->public_key, peer.public_key, 32) == 0 && p->first_allowed_ip &&
		      p->first_allowed_ip->ip4.s_addr == ip.ip4.s_addr && p->first_allowed_ip->cidr == 16,
	      "the peer and its allowed IP read back");
	wg_free_device_p(got);

	check(wg_del_device_p(device_name) == 0, "wg_del_device");
	names = wg_list_device_names_p();
	check(names && !listed(names), "wg_list_device_names no longer lists it");
	free(names);
}

int main(int argc, char **argv)
{
	if (argc != 3 || (strcmp(argv[2], "keys") != 0 && strcmp(argv[2], "devices") != 0)) {
		fprintf(stderr, "usage: musl_calls MODULE keys|devices\n");
		return 2;
	}
	module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
	if (!module) {
		fprintf(stderr, "musl_calls: %s\n", dlerror());
		return 1;
	}
	keys();
	if (strcmp(argv[2], "devices") == 0)
		devices();
	return 0;
}
