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

/* The library keeps the text; json_string copies it. */
void set_msg(json_t *response, int err)
{
	json_object_set_new(response, "err_msg", json_string(gen_err_msg(err)));
}

int finish(uci_context *ctx)
{
	if (ctx)
		qnuci_free(ctx);
	return 0;
}

} // namespace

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
