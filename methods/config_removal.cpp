/* remove_config: the tunnel stopped and its configuration deleted. */
#include <unistd.h>

#include "method_frame.h"
#include "methods_internal.h"
#include "store_lock.h"
#include "methods.h"
#include "qn_utils.h"
#include "qnuci.h"
#include "store_layout.h"
#include "tunnel_store.h"

namespace {

int remove_tunnel(json_t *request, json_t *response)
{
	uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);

	/* A refusal of stop_wg stays in the response; the removal goes on. */
	stop_wg_locked(request, response);

	delete_peer_sections(ctx);
	qnuci_delete(ctx, tunnel_interface);
	qnuci_commit(ctx, tunnel_package);
	qnuci_delete(ctx, cloud_section);
	qnuci_commit(ctx, cloud_package);
	sync();

	fork_exec(notify_command);
	qnuci_free(ctx);
	return 0;
}

} // namespace

S2S_METHOD int remove_config(json_t *request, json_t *response)
{
	return run_locked(remove_tunnel, request, response);
}

