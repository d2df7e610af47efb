/* Switching the tunnel's service on and off, removing its configuration, and
 * reporting what the kernel shows of it. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "method_frame.h"
#include "methods.h"
#include "qn_utils.h"
#include "qnuci.h"
#include "tunnel_store.h"

namespace {

constexpr char service_script[] = "/etc/init.d/qn_s2s";
constexpr char notify_command[] = "sleep 2; ubus call mqtt notify";
constexpr char status_command[] = "wg show wg1";

struct service_switch {
	const char *enable;
	const char *command;
};

constexpr service_switch service_on = { "1", "sleep 2; /etc/init.d/qn_s2s start" };
constexpr service_switch service_off = { "0", "sleep 2; /etc/init.d/qn_s2s stop" };

/* Stores the switch, then leaves the start or stop itself to the service
 * script a moment later, so the daemon's thread is not held by it. */
int switch_service(json_t *response, const service_switch &sw)
{
	struct uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);
	if (!check_file_is_exist(tunnel_package_file) || !check_file_is_exist(service_script))
		return method_fail(response, err_missing_file, ctx);

	qnuci_set(ctx, "qn_s2s.global", "global");
	qnuci_set(ctx, "qn_s2s.global.enable", sw.enable);
	qnuci_commit(ctx, "qn_s2s");
	sync();
	qnuci_free(ctx);

	fork_exec(sw.command);
	return 0;
}

/*
 * A cut at the buffer's end may split a multi-byte character, and jansson
 * takes only whole UTF-8; drop such a tail rather than the whole status.
 */
json_t *status_string(char *text, size_t len)
{
	json_t *s = json_string(text);
	for (size_t cut = 0; !s && cut < 3 && len > cut; cut++) {
		text[len - cut - 1] = '\0';
		s = json_string(text);
	}
	return s ? s : json_string("");
}

} // namespace

S2S_METHOD int start_wg(json_t *request, json_t *response)
{
	(void)request;
	return switch_service(response, service_on);
}

S2S_METHOD int stop_wg(json_t *request, json_t *response)
{
	(void)request;
	return switch_service(response, service_off);
}

S2S_METHOD int remove_config(json_t *request, json_t *response)
{
	struct uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);

	/* A refusal of stop_wg stays in the response; the removal goes on. */
	stop_wg(request, response);

	delete_peer_sections(ctx);
	qnuci_delete(ctx, "qn_s2s.wg1");
	qnuci_commit(ctx, "qn_s2s");
	qnuci_delete(ctx, "qnconfig.s2s");
	qnuci_commit(ctx, "qnconfig");
	sync();

	fork_exec(notify_command);
	qnuci_free(ctx);
	return 0;
}

S2S_METHOD int get_status(json_t *request, json_t *response)
{
	(void)request;
	char out[output_buf_size] = {};
	size_t held = 0;

	FILE *f = popen(status_command, "r");
	if (f) {
		while (held < sizeof out - 1) {
			size_t n = fread(out + held, 1, sizeof out - 1 - held, f);
			if (n == 0)
				break;
			held += n;
		}
		pclose(f);
	}
	/* Text after a zero byte is not shown; it would cut the string anyway. */
	json_object_set_new(response, "status", status_string(out, strnlen(out, held)));
	return 0;
}
