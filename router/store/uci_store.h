/*
 * The router's configuration store, for router programs (the uci tool, the
 * tunnel helper, init-time readers).  The records and the few calls the
 * module itself makes are in uci.h and qnuci.h; this header adds loading,
 * path lookup, deletion, commit and reading.
 *
 * Files: one UCI file per package in the configuration directory, /etc/config
 * unless UCI_CONFIG_DIR is set in the environment or uci_set_confdir() says
 * otherwise.  Package, section and option names are [A-Za-z0-9_]+ (package
 * names may also hold '-'), section types [A-Za-z0-9_-]+.
 *
 * Records: elements, sections and options as the router's libuci lays them
 * out (uci_records.h, which the tunnel's service reads them by); packages
 * and contexts are this store's own, declared here and not in uci.h, which
 * leaves them opaque as the module knows them.  They keep what the module
 * and the service rely on of the router's: an element first in every
 * record, a package's list of sections right after its element, the
 * context's list of packages first in the context.  A package's sections hang off p->sections, a section's options off
 * s->options, a list option's values off o->v.list; every entry starts with a
 * struct uci_element, so walk them with uci_foreach_element and cast with
 * uci_to_package/section/option.  For a list value the element's name is the
 * value.  An anonymous section (s->anonymous) gets a name of the form
 * "cfgNNNNNN" that is stable within one context only; it is never written.
 *
 * Changes: uci_set, uci_add_list, uci_delete and uci_add_section change the
 * context's copy and are recorded in order.  uci_commit takes the package's
 * lock, reads the file again, replays the recorded changes onto it, writes a
 * temporary file beside it, syncs it, renames it over the old one, syncs the
 * directory and unlocks.  So a crash leaves the old file or the new one, and
 * changes that other contexts committed meanwhile are kept.  The lock is
 * the router library's: an exclusive flock on the package file itself for
 * the commit, a shared one while a load reads it, each waited for as long
 * as it takes.  Whoever can open a package file can so hold its readers and
 * writers up; a caller that must not hang checks the lock first (the
 * module does).  (A
 * file that is still as this context read or last wrote it, with nothing
 * pending for it, would give the context's own copy again: that copy is
 * written as it stands, without a second one built.)  A
 * change to an anonymous section follows that section: it is found by its
 * contents as loaded or, when another context changed it meanwhile, by its
 * position as long as no section of its type came or went; a change to a
 * section that another context removed is dropped, never given to a
 * neighbour.  The file keeps its mode and owner, keys or not, as the
 * router's library does (whoever writes a key makes the file private); a
 * file the store creates is 0600.  A commit also writes the uci tool's
 * pending changes of the package (see uci_set_savedir).  Files are written
 * as the router's library writes them: a blank line before each section
 * and one at the end.  Setting an option to '' removes it, and a file's
 * option NAME '' reads as none; an empty list entry is an entry.  Text
 * that may hold keys (the file's, values, logged changes) is zeroed
 * before its memory is freed.  A commit rereads the package:
 * section and option pointers taken before it are no longer valid (the
 * package pointer stays).  Comments in a file survive until the package is next written.
 *
 * Errors: calls with an int result return UCI_OK or a UCI_ERR_* code and
 * leave the same code in ctx->err; uci_last_error() gives a readable text.
 * uci_commit alone may also return UCI_ERR_NOT_DURABLE: the new file is in
 * place and the changes are no longer pending, but the directory could not
 * be synced, so a power cut may still bring back the old file.  Every failure of a commit but UCI_ERR_NOT_DURABLE leaves
 * the file as it was and the changes pending.
 * Once any call on a context has failed with UCI_ERR_MEM, the context
 * commits nothing more (uci_commit fails with UCI_ERR_MEM): a caller that
 * carried on past the failure would store only part of what it meant to.
 * Free it and start again.  A file that does not parse is reported on standard error with its path and
 * line, the load fails, and the file is never written.
 *
 * A context is not thread-safe; use one per thread.
 */
#ifndef ROUTER_UCI_STORE_H
#define ROUTER_UCI_STORE_H

#include <stdbool.h>

#include "uci.h"
#include "uci_records.h"
#include "qnuci.h"

#ifdef __cplusplus
extern "C" {
#endif

/* After UCI_ERR_UNKNOWN, where libuci's own codes end. */
enum { UCI_ERR_NOT_DURABLE = UCI_ERR_UNKNOWN + 1 };

struct uci_package_state;

struct uci_package {
	struct uci_element e;
	struct uci_list sections;
	struct uci_context *ctx;
	char *path;
	struct uci_package_state *state;
};

#ifdef __cplusplus
static_assert(offsetof(struct uci_package, sections) == offsetof(struct uci_package_head, sections),
	      "a package's sections lie where the router's libuci has them");
#endif

struct uci_context_state;

struct uci_context {
	struct uci_list root; /* loaded packages: first, as uci_context_root() takes it */
	char *confdir;
	char *savedir; /* the uci tool's pending changes, which commits take along */
	int err;
	struct uci_context_state *state;
};

/* The same, with tmp holding the next element, so e may be removed. */
#define uci_foreach_element_safe(head, tmp, e)                                 \
	for ((e) = uci_list_to_element((head)->next),                          \
	    (tmp) = uci_list_to_element((e)->list.next);                       \
	     &(e)->list != (head);                                             \
	     (e) = (tmp), (tmp) = uci_list_to_element((e)->list.next))

/* A context on the default directory; NULL when out of memory. */
struct uci_context *uci_alloc_context(void);
/* Frees the context, its packages and every change not committed. */
void uci_free_context(struct uci_context *ctx);
int uci_set_confdir(struct uci_context *ctx, const char *dir);
/* Where the uci tool keeps changes not yet committed: /tmp/.uci unless
 * this says otherwise (no setting in the environment is read).  A commit
 * of a package also writes what waits there for it, before the context's
 * own changes, and removes it once the file holds it, as the router's
 * library does.  A directory or file there that anyone but the caller could
 * have written is not used (said on standard error); a line that does not
 * read is passed over, and so is a change by position whose section has
 * moved, each said on standard error. */
int uci_set_savedir(struct uci_context *ctx, const char *dir);

/* Applies one change line of the save directory (the router's form: see
 * the uci tool) to the context's copy of p, without recording it as a
 * change of the context's own: the uci tool shows with it what is pending.
 * UCI_OK, UCI_ERR_PARSE for a line that does not read, or why the change
 * does not apply (UCI_ERR_NOTFOUND for a section that is not there). */
int uci_apply_delta(struct uci_context *ctx, struct uci_package *p, const char *line);

/* Loads package name from the configuration directory, or hands back the
 * copy this context already holds.  A missing file is UCI_ERR_NOTFOUND. */
int uci_load(struct uci_context *ctx, const char *name, struct uci_package **pkg);
/* Drops the context's copy of a package, with its uncommitted changes. */
int uci_unload(struct uci_context *ctx, struct uci_package *p);

/* Splits str in place ("pkg", "pkg.section", "pkg.section.option", and with
 * extended "pkg.@type[i]" and "pkg.@type[i].option", i counted from 0 in
 * file order, negative from the end; a trailing "=value" goes to
 * ptr->value), loads the package and fills ptr: the names, and p, s, o for
 * what exists.  Names that do not exist are not an error; see ptr->flags.
 * For an @type[i] that exists ptr->section becomes the section's name, for
 * one that does not it is NULL.  A malformed path is UCI_ERR_INVAL.
 *
 * uci_set and uci_add_list then take ptr->value; uci_set with no option
 * creates the named section ptr->section with type ptr->value or retypes
 * ptr->s.  An option of a section that does not exist is UCI_ERR_NOTFOUND. */
int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);

/* Removes ptr->o (or option ptr->option of ptr->s), else section ptr->s.
 * Removing what is absent succeeds. */
int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr);

/* Writes the package's recorded changes to its file (see above).  A package
 * without changes is left as it is.  A file removed since the load is
 * created anew (mode 0600) with the changes replayed onto an empty package;
 * a file that no longer parses is reported and left alone. */
int uci_commit(struct uci_context *ctx, struct uci_package *p);

/* The number of sections of the given type in p. */
int uci_section_count(struct uci_package *p, const char *type);
/* The position of s among the sections of its type, as in @type[i]. */
int uci_section_index(struct uci_section *s);

/* What went wrong last in this context, never NULL. */
const char *uci_last_error(struct uci_context *ctx);
/* The same as libuci gives it (uci_records.h): a copy in *dest, after
 * "PREFIX: " when prefix is given; *dest is NULL when out of memory.  With
 * no dest, the line goes to standard error. */
void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix);

/* libqnuci (qnuci.h): qnuci_set, qnuci_add_list, qnuci_delete and
 * qnuci_commit return 0, or -1 with ctx->err and uci_last_error() saying why
 * (qnuci_commit returns 0 also for a commit that wrote the file but could
 * not sync its directory, UCI_ERR_NOT_DURABLE above: the file holds the
 * changes, and the caller's sync of the file systems makes them durable);
 * qnuci_section_count returns the count or -1.  Each accepts the extended
 * forms above; a NULL handle is refused with -1.
 *
 * Read helpers of libqnuci.  qnuci_get: an option's value, or a section's
 * type for a section path; NULL when absent or when the option is a list
 * (use qnuci_get_option and walk o->v.list).  The text belongs to the
 * context and lives until the option changes or the context is freed. */
const char *qnuci_get(struct uci_context *ctx, const char *path);
struct uci_option *qnuci_get_option(struct uci_context *ctx, const char *path);

#ifdef __cplusplus
}
#endif

#endif
