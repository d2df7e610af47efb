/* The error pair: a code and a text for every number the module reports. */
#include "fixture.h"
#include "method_frame.h"
#include "qn_utils.h"

namespace {

/* The library double knows only the numbers its contract lists: for busy
 * (37) and a port the echo server cannot take (38) it gives no text, and
 * the pair must not lose its err_msg to that. */
TEST(ErrorPair, EveryNumberHasItsTextAndTheLibraryIsAskedOnlyForItsOwn)
{
	struct {
		int err;
		const char *text; /* nullptr: the library's */
	} cases[] = {
		{ err_malformed, nullptr },
		{ err_invalid, nullptr },
		{ err_unsafe, nullptr },
		{ err_missing_file, nullptr },
		{ err_no_store, nullptr },
		{ err_busy, "The configuration is busy; try again." },
		{ err_port_taken, "The echo server cannot take the port." },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		json_ref resp;
		EXPECT_EQ(method_fail(resp, c.err, nullptr), 0);
		EXPECT_EQ(member_names(resp), (strings{ "err_code", "err_msg" }));
		EXPECT_EQ(json_integer_value(json_object_get(resp, "err_code")), 20001000 + c.err);
		const char *text = json_string_value(json_object_get(resp, "err_msg"));
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text, c.text ? c.text : gen_err_msg(c.err));
	}
}

} // namespace
