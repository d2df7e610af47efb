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

/* The text up to and with its last newline: what a cut leaves of a line
 * (a peer's key, say) is no line of the tool's at all. */
size_t whole_lines(const char *text, size_t len)
{
	while (len > 0 && text[len - 1] != '\n')
		len--;
	return len;
}

} // namespace

S2S_METHOD int get_status(json_t *request, json_t *response)
{
	(void)request;
	char status_text[status_text_size] = {};
	size_t held = 0;
	bool cut = false;

	/* fread reads on until the buffer is full or the output ends; one byte
	 * more tells whether it ended there. */
	FILE *f = popen(status_command, "r");
	if (f) {
		held = fread(status_text, 1, sizeof status_text - 1, f);
		cut = held == sizeof status_text - 1 && fgetc(f) != EOF;
		pclose(f);
	}
	/* Text after a zero byte is not shown; it would cut the string anyway. */
	size_t len = strnlen(status_text, held);
	if (cut && len == held)
		len = whole_lines(status_text, len);
	json_object_set_new(response, "status", utf8_json_string(status_text, len));
	return 0;
}
