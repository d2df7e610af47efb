/* Switching the tunnel's service on and off. */
#include "method_frame.h"
#include "methods_internal.h"
#include "store_lock.h"
#include "methods.h"
#include "qn_utils.h"
#include "qnuci.h"
#include "store_layout.h"

namespace {

constexpr char service_script[] = "/etc/init.d/qn_s2s";

struct service_switch {
	const char *enable;
	const char *command;
};

constexpr service_switch service_on = { "1", "sleep 2; /etc/init.d/qn_s2s start" };
constexpr service_switch service_off = { "0", "sleep 2; /etc/init.d/qn_s2s stop" };

/* The refusal of a switch: err put into response, ctx released, and err
 * given to the caller that must know how the switch ended. */
int switch_refused(json_t *response, int err, uci_context *ctx)
{
	method_fail(response, err, ctx);
	return err;
}

/* Stores the switch, then leaves the start or stop itself to the service
 * script a moment later, so the daemon's thread is not held by it.  A
 * switch that was not stored starts nothing: after the next boot the
 * service would do what the store still says. */
int switch_service(json_t *response, const service_switch &sw)
{
	uci_context *ctx = qnuci_init();
	if (!ctx)
		return switch_refused(response, err_no_store, nullptr);
	if (!check_file_is_exist(tunnel_package_file) || !check_file_is_exist(service_script))
		return switch_refused(response, err_missing_file, ctx);

	qnuci_set(ctx, tunnel_switch, tunnel_switch_type);
	qnuci_set(ctx, tunnel_enable, sw.enable);
	if (!commit_and_sync(ctx, tunnel_package))
		return switch_refused(response, err_no_store, ctx);
	qnuci_free(ctx);

	fork_exec(sw.command);
	return 0;
}

} // namespace

int switch_on_locked(json_t *response)
{
	return switch_service(response, service_on);
}

int switch_off_locked(json_t *response)
{
	return switch_service(response, service_off);
}

namespace {

/* The methods' own bodies: the error, if any, is in the response. */
int start_wg_locked(json_t *request, json_t *response)
{
	(void)request;
	switch_on_locked(response);
	return 0;
}

int stop_wg_locked(json_t *request, json_t *response)
{
	(void)request;
	switch_off_locked(response);
	return 0;
}

} // namespace

constexpr const char *service_packages[] = { tunnel_package };

S2S_METHOD int start_wg(json_t *request, json_t *response)
{
	return run_locked(start_wg_locked, request, response, service_packages);
}

S2S_METHOD int stop_wg(json_t *request, json_t *response)
{
	return run_locked(stop_wg_locked, request, response, service_packages);
}
