/* The error pair put into a response. */
#include "method_frame.h"

#include <cstdlib>
#include <unistd.h>

#include "qn_utils.h"
#include "qnuci.h"

namespace {

/* The code the daemon's callers see ends in err, e.g. 20001035 for 35. */
void set_code(json_t *response, int err)
{
	json_object_set_new(response, "err_code", json_integer(20001000 + err));
}

/* The numbers the router's library has texts for; for any other it may
 * give none, or read past its table. */
constexpr int library_errors[] = { err_malformed, err_invalid, err_unsafe, err_missing_file, err_no_store };

struct own_text {
	int err;
	const char *text;
};

constexpr own_text own_texts[] = {
	{ err_busy, "The configuration is busy; try again." },
	{ err_port_taken, "The echo server cannot take the port." },
};

constexpr char unknown_error_text[] = "The operation failed.";

bool library_knows(int err)
{
	for (int known : library_errors) {
		if (known == err)
			return true;
	}
	return false;
}

/* The text is the library's or ours; json_string copies it. */
void set_msg(json_t *response, int err)
{
	json_object_set_new(response, "err_msg", json_string(method_err_text(err)));
}

int finish(uci_context *ctx)
{
	if (ctx)
		qnuci_free(ctx);
	return 0;
}

} // namespace

const char *method_err_text(int err)
{
	if (library_knows(err)) {
		const char *text = gen_err_msg(err);
		return text ? text : unknown_error_text;
	}
	for (const own_text &t : own_texts) {
		if (t.err == err)
			return t.text;
	}
	return unknown_error_text;
}

int method_fail(json_t *response, int err, uci_context *ctx)
{
	set_code(response, err);
	set_msg(response, err);
	return finish(ctx);
}

int method_fail_msg_first(json_t *response, int err, uci_context *ctx)
{
	set_msg(response, err);
	set_code(response, err);
	return finish(ctx);
}

bool commit_and_sync(uci_context *ctx, const char *package)
{
	/* The router's library answers a failure with a positive UCI_ERR_*
	 * code, ours with -1: only 0 is a package stored. */
	bool stored = qnuci_commit(ctx, package) == 0;
	sync();
	return stored;
}

const char *member_text(json_t *obj, const char *name)
{
	return json_string_value(json_object_get(obj, name));
}

const char *member_value(json_t *obj, const char *name)
{
	const char *text = member_text(obj, name);
	return text && *text ? text : nullptr;
}

void run_unchecked(const char *line)
{
	int status = system(line);
	(void)status;
}
