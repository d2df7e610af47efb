/* A program of the router's own, built from an installed tree with nothing
 * but what pkg-config says about wgctl. */
#include <stdio.h>
#include <string.h>

#include <wgctl_api.h>

int main(void)
{
	wg_key_bytes priv, pub, back;
	wg_key_text text;

	wg_generate_private_key(priv);
	wg_generate_public_key(pub, priv);
	wg_key_to_base64(text, pub);
	if (wg_key_from_base64(back, text) != 0 || memcmp(back, pub, sizeof pub) != 0) {
		fprintf(stderr, "key text did not round-trip: %s\n", text);
		return 1;
	}
	printf("public key %s\n", text);
	return 0;
}
