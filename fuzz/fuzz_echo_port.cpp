/*
 * enable_echo_server's port.  The first input byte picks how the rest
 * becomes the request member "port": as raw string bytes (anything, invalid
 * UTF-8 and NULs included), as a JSON value of any type, or not at all.  A
 * plain reference verdict on the text decides what must happen:
 * - refused (11 or 12): nothing stored, no command started;
 * - accepted: the port text reaches the echo server line, the insert rule and
 *   the stored rule exactly as received, each command line whole, and no
 *   other request byte reaches any command.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "method_harness.h"
#include "uci_store.h"

extern "C" int enable_echo_server(json_t *request, json_t *response);

namespace {

const char insert_format[] = "iptables -I zone_wan_input -p udp -m udp --dport %s "
			     "-m comment --comment \"Allow S2S UDP\" -j ACCEPT";

/* 0: accepted, else the error number.  A text whose value is fine but whose
 * leading zeros would make a command line longer than its 127 characters is
 * refused as malformed rather than cut. */
int expected_verdict(json_t *port)
{
	const char *const whole = json_string_value(port);
	const char *text = whole;
	if (!text || !*text)
		return 11;
	for (const char *c = text; *c; ++c)
		if (*c < '0' || *c > '9')
			return 11;
	/* The exact value, however long the text: strip leading zeros, then
	 * anything of more than five digits is out of range. */
	while (*text == '0')
		++text;
	if (strlen(text) > 5)
		return 12;
	const long value = strtol(text, nullptr, 10);
	if (value < 1 || value > 65534)
		return 12;
	return snprintf(nullptr, 0, insert_format, whole) < 128 ? 0 : 11;
}

json_t *port_from(const uint8_t *data, size_t size)
{
	if (size == 0)
		return nullptr;
	const char *rest = reinterpret_cast<const char *>(data + 1);
	switch (data[0] % 3) {
	case 0:
		return json_stringn_nocheck(rest, size - 1);
	case 1: {
		json_error_t error;
		return json_loadb(rest, size - 1, JSON_DECODE_ANY | JSON_ALLOW_NUL, &error);
	}
	default:
		return nullptr;
	}
}

void check_accepted(const char *port)
{
	const std::string p = port;
	const std::string server = "S2S_ECHO_SERVER=1 /usr/bin/echo_server -p " + p + " -f";
	char insert[256];
	snprintf(insert, sizeof(insert), insert_format, port);
	const std::string query = "iptables -S zone_wan_input | grep -F -e \"Allow S2S UDP\"";
	bool saw_server = false, saw_insert = false;
	for (const harness::command &c : harness::commands()) {
		saw_server = saw_server || c.line == server;
		saw_insert = saw_insert || c.line == insert;
		if (c.line != server && c.line != insert && c.line != query)
			abort();
	}
	if (!saw_server || !saw_insert)
		abort();

	uci_context *ctx = uci_alloc_context();
	if (!ctx)
		abort();
	const char *stored = qnuci_get(ctx, "firewall.s2s_rule_udp.dest_port");
	if (!stored || p != stored)
		abort();
	uci_free_context(ctx);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	harness::init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	json_t *request = json_object();
	json_t *port = port_from(data, size);
	if (port)
		json_object_set_new(request, "port", port);
	const int verdict = expected_verdict(port);

	const long long code = harness::call(enable_echo_server, request);
	if (verdict) {
		harness::check_refused(code, 20001000 + verdict);
	} else {
		if (code != 0)
			abort();
		check_accepted(json_string_value(port));
	}
	json_decref(request);
	return 0;
}
