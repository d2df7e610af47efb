/* remove_config: the tunnel stopped and its configuration deleted. */
#include "method_frame.h"
#include "methods_internal.h"
#include "store_lock.h"
#include "methods.h"
#include "qn_utils.h"
#include "qnuci.h"
#include "store_layout.h"
#include "tunnel_store.h"

namespace {

/* The tunnel's package first, then the cloud client's: the role is not
 * dropped for a tunnel that is still stored. */
int remove_tunnel(json_t *request, json_t *response)
{
	(void)request;
	uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);

	/* Without the service script or the package file there is nothing to
	 * stop, and its 35 stays in the response while the removal goes on;
	 * a stop that was not stored would leave the tunnel to come back at
	 * the next boot, so nothing is removed then. */
	int stopped = switch_off_locked(response);
	if (stopped != 0 && stopped != err_missing_file)
		return method_fail(response, stopped, ctx);

	delete_peer_sections(ctx);
	qnuci_delete(ctx, tunnel_interface);
	if (qnuci_commit(ctx, tunnel_package) != 0)
		return method_fail(response, err_no_store, ctx);
	qnuci_delete(ctx, cloud_section);
	/* A router without the cloud settings' package has no role to drop. */
	if (!commit_and_sync(ctx, cloud_package) && check_file_is_exist(cloud_package_file))
		return method_fail(response, err_no_store, ctx);

	fork_exec(notify_command);
	qnuci_free(ctx);
	return 0;
}

} // namespace

constexpr const char *remove_packages[] = { tunnel_package, cloud_package };

S2S_METHOD int remove_config(json_t *request, json_t *response)
{
	return run_locked(remove_tunnel, request, response, remove_packages);
}

