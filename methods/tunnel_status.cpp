/* get_status: what the kernel shows of the tunnel, as the WireGuard tool
 * prints it. */
#include <cstdio>
#include <cstring>

#include "method_frame.h"
#include "methods.h"
#include "utf8_text.h"

namespace {

constexpr char status_command[] = "wg show wg1";
constexpr size_t status_text_size = 4096; /* the most of the tool's output shown */

} // namespace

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
	json_object_set_new(response, "status", utf8_json_string(status_text, strnlen(status_text, held)));
	return 0;
}
