/* Switching the tunnel's service on and off, removing its configuration, and
 * reporting what the kernel shows of it. */
#include <cstdio>
#include <cstring>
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

constexpr char service_script[] = "/etc/init.d/qn_s2s";
constexpr char status_command[] = "wg show wg1";
constexpr size_t status_text_size = 4096; /* the most of the tool's output shown */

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
	uci_context *ctx = qnuci_init();
	if (!ctx)
		return method_fail(response, err_no_store, nullptr);
	if (!check_file_is_exist(tunnel_package_file) || !check_file_is_exist(service_script))
		return method_fail(response, err_missing_file, ctx);

	qnuci_set(ctx, tunnel_switch, tunnel_switch_type);
	qnuci_set(ctx, tunnel_enable, sw.enable);
	commit_and_sync(ctx, tunnel_package);
	qnuci_free(ctx);

	fork_exec(sw.command);
	return 0;
}

/* What starts at s, of which len bytes are there: the length of a
 * well-formed UTF-8 character (no overlong forms, no surrogates, nothing
 * above U+10FFFF, as the JSON strings take them); -1 for the start of one
 * that the end of the text cuts off; 0 for a byte that starts none. */
int utf8_char_len(const unsigned char *s, size_t len)
{
	struct lead {
		unsigned char lo, hi;               /* the first byte's range */
		unsigned char second_lo, second_hi; /* the second byte's range */
		size_t len;
	};
	static constexpr lead leads[] = {
		{ 0x00, 0x7f, 0x00, 0x00, 1 }, { 0xc2, 0xdf, 0x80, 0xbf, 2 },
		{ 0xe0, 0xe0, 0xa0, 0xbf, 3 }, { 0xe1, 0xec, 0x80, 0xbf, 3 },
		{ 0xed, 0xed, 0x80, 0x9f, 3 }, { 0xee, 0xef, 0x80, 0xbf, 3 },
		{ 0xf0, 0xf0, 0x90, 0xbf, 4 }, { 0xf1, 0xf3, 0x80, 0xbf, 4 },
		{ 0xf4, 0xf4, 0x80, 0x8f, 4 },
	};
	for (const lead &l : leads) {
		if (s[0] < l.lo || s[0] > l.hi)
			continue;
		size_t have = l.len < len ? l.len : len;
		if (have > 1 && (s[1] < l.second_lo || s[1] > l.second_hi))
			return 0;
		for (size_t i = 2; i < have; i++) {
			if ((s[i] & 0xc0) != 0x80)
				return 0;
		}
		return have < l.len ? -1 : (int)l.len;
	}
	return 0;
}

/*
 * The tool's text as a JSON string, which takes only UTF-8: a byte that
 * starts no character becomes '?', so one stray byte does not cost the whole
 * status, and a character cut off by the end of the buffer is dropped.
 */
json_t *status_string(char *text, size_t len)
{
	auto *s = reinterpret_cast<unsigned char *>(text);
	for (size_t i = 0; i < len;) {
		int n = utf8_char_len(s + i, len - i);
		if (n < 0) {
			len = i;
		} else if (n == 0) {
			s[i++] = '?';
		} else {
			i += (size_t)n;
		}
	}
	json_t *str = json_stringn(text, len);
	return str ? str : json_string("");
}

} // namespace

int start_wg_locked(json_t *request, json_t *response)
{
	(void)request;
	return switch_service(response, service_on);
}

int stop_wg_locked(json_t *request, json_t *response)
{
	(void)request;
	return switch_service(response, service_off);
}

constexpr const char *service_packages[] = { tunnel_package };

S2S_METHOD int start_wg(json_t *request, json_t *response)
{
	return run_locked(start_wg_locked, request, response, service_packages);
}

S2S_METHOD int stop_wg(json_t *request, json_t *response)
{
	return run_locked(stop_wg_locked, request, response, service_packages);
}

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

constexpr const char *remove_packages[] = { tunnel_package, cloud_package };

S2S_METHOD int remove_config(json_t *request, json_t *response)
{
	return run_locked(remove_tunnel, request, response, remove_packages);
}

S2S_METHOD int get_status(json_t *request, json_t *response)
{
	(void)request;
	char status_text[status_text_size] = {};
	size_t held = 0;

	/* fread reads on until the buffer is full or the output ends. */
	FILE *f = popen(status_command, "r");
	if (f) {
		held = fread(status_text, 1, sizeof status_text - 1, f);
		pclose(f);
	}
	/* Text after a zero byte is not shown; it would cut the string anyway. */
	json_object_set_new(response, "status", status_string(status_text, strnlen(status_text, held)));
	return 0;
}
