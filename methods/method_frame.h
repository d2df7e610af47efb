/*
 * What every remote-call method shares: the calling shape, the error pair
 * put into the response, and committing a package.
 */
#ifndef S2S_METHOD_FRAME_H
#define S2S_METHOD_FRAME_H

#include <jansson.h>

#include "uci.h"

/* The methods are the module's entry points: C names, visible outside. */
#define S2S_METHOD extern "C" __attribute__((visibility("default")))

/* The error numbers the module reports; the code callers see ends in them. */
enum method_err {
	err_malformed = 11,    /* a value of the wrong form */
	err_invalid = 12,      /* a parameter missing or invalid */
	err_unsafe = 13,       /* the request was refused as unsafe */
	err_missing_file = 35, /* a file the method needs is not there */
	err_no_store = 36,     /* no store handle, or a commit the store refused */
	err_busy = 37,         /* the store lock could not be had in time */
};

/* The error exit: puts err_code then err_msg into the response, releases ctx
 * (when there is one) without committing, and gives the method's result. */
int method_fail(json_t *response, int err, uci_context *ctx);

/* The same with err_msg inserted first, as the daemon's clients expect of
 * the two refusals of set_config that name the request itself. */
int method_fail_msg_first(json_t *response, int err, uci_context *ctx);

/* Commits package through ctx, then syncs the file systems.  Returns
 * whether the store answered 0, the one answer that means the package file
 * holds the changes (the sync here makes a rename durable that the store
 * could not sync itself). */
bool commit_and_sync(uci_context *ctx, const char *package);

/* A string member of obj, or nullptr when it is absent or of another type. */
const char *member_text(json_t *obj, const char *name);

/* The same, with the empty text also counted as not given: a value to
 * store, which the store could not keep as '' (setting '' removes). */
const char *member_value(json_t *obj, const char *name);

/* Runs line through the shell with system and waits for it to end, where
 * its status changes nothing: each caller says why no failure of it can be
 * acted on. */
void run_unchecked(const char *line);

#endif
