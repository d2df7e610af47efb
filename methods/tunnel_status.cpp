/* get_status: what the kernel shows of the tunnel, as the WireGuard tool
 * prints it. */
#include <cstring>

#include "method_frame.h"
#include "methods.h"
#include "qn_utils.h"
#include "utf8_text.h"

namespace {

constexpr char status_command[] = "wg show wg1";
constexpr size_t status_shown_most = 4095; /* bytes of the tool's output */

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
	/* The text shown, a byte more that tells whether the output went on,
	 * and the zero.  A tool that could not be run leaves the text empty. */
	char status_text[status_shown_most + 2] = {};
	getShellCommandReturn(status_command, status_text, (int)sizeof status_text);
	/* Text after a zero byte is not shown; it would cut the string anyway. */
	size_t len = strlen(status_text);
	if (len > status_shown_most)
		len = whole_lines(status_text, status_shown_most);
	json_object_set_new(response, "status", utf8_json_string(status_text, len));
	return 0;
}
