/* A new key pair for the tunnel: the private half is stored, only the public
 * half leaves the router. */
#include "method_frame.h"
#include "store_lock.h"
#include "methods.h"
#include "qnuci.h"
#include "secure_wipe.h"
#include "store_layout.h"
#include "tunnel_store.h"
#include "wgctl_api.h"

namespace {

void forget_private_key(wg_key_bytes key, wg_key_text text)
{
	secure_wipe(key, sizeof(wg_key_bytes));
	secure_wipe(text, sizeof(wg_key_text));
}

int new_key_pair(json_t *request, json_t *response)
{
	(void)request;
	wg_key_bytes private_key = {};
	wg_key_bytes public_key = {};
	wg_key_text private_text = {};
	wg_key_text public_text = {};

	uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);

	wg_generate_private_key(private_key);
	wg_key_to_base64(private_text, private_key);
	qnuci_set(ctx, tunnel_interface, tunnel_interface_type);
	qnuci_set(ctx, tunnel_private_key, private_text);
	/* A public key whose private half was not stored would have the far
	 * side set up for a key this router does not hold; a key stored where
	 * others may read it is not kept either. */
	if (!make_tunnel_file_private() || !commit_and_sync(ctx, tunnel_package)) {
		forget_private_key(private_key, private_text);
		return method_fail(response, err_no_store, ctx);
	}

	/* From the very buffer whose text was just stored, so the pair matches. */
	wg_generate_public_key(public_key, private_key);
	wg_key_to_base64(public_text, public_key);
	json_object_set_new(response, "public_key", json_string(public_text));

	forget_private_key(private_key, private_text);
	qnuci_free(ctx);
	return 0;
}

} // namespace

constexpr const char *key_pair_packages[] = { tunnel_package };

S2S_METHOD int generate_wg_genkey(json_t *request, json_t *response)
{
	return run_locked(new_key_pair, request, response, key_pair_packages);
}
