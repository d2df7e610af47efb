/* A new key pair for the tunnel: the private half is stored, only the public
 * half leaves the router. */
#include <string.h>
#include <unistd.h>

#include "method_frame.h"
#include "methods.h"
#include "qnuci.h"
#include "wgctl_api.h"

S2S_METHOD int generate_wg_genkey(json_t *request, json_t *response)
{
	(void)request;
	wg_key_bytes private_key = {};
	wg_key_bytes public_key = {};
	wg_key_text private_text = {};
	wg_key_text public_text = {};

	struct uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);

	wg_generate_private_key(private_key);
	wg_key_to_base64(private_text, private_key);
	qnuci_set(ctx, "qn_s2s.wg1", "interface");
	qnuci_set(ctx, "qn_s2s.wg1.private_key", private_text);
	qnuci_commit(ctx, "qn_s2s");
	sync();

	/* From the very buffer whose text was just stored, so the pair matches. */
	wg_generate_public_key(public_key, private_key);
	wg_key_to_base64(public_text, public_key);
	json_object_set_new(response, "public_key", json_string(public_text));

	explicit_bzero(private_key, sizeof private_key);
	explicit_bzero(private_text, sizeof private_text);
	qnuci_free(ctx);
	return 0;
}
