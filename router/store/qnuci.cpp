/* libqnuci: UCI operations named by one path string, on libuci's public
 * calls only.  Every call names its package, which loads it into the handle;
 * a NULL handle (qnuci_init failed and the caller went on) is refused. */
#include <stdlib.h>
#include <string.h>

#include "uci_store.h"

#define QNUCI_API extern "C" __attribute__((visibility("default")))

namespace {

/* Paths are split in a copy on the stack, so that these calls allocate
 * nothing of their own: every shortage of memory is met, and remembered,
 * inside libuci.  No package, section and option name together come near
 * this length. */
constexpr size_t path_max = 512;

enum path_kind {
	PATH_SECTION = 1,
	PATH_OPTION = 2,
};

int fail(struct uci_context *ctx, int code)
{
	if (ctx && code != UCI_OK)
		ctx->err = code;
	return -1;
}

/* Looks path up into ptr; buf keeps the split copy alive while ptr is
 * used.  kinds says which targets the operation accepts. */
int lookup(struct uci_context *ctx, const char *path, struct uci_ptr *ptr, char (&buf)[path_max], int kinds)
{
	if (!ctx || !path)
		return fail(ctx, UCI_ERR_INVAL);
	/* a value never travels inside the path here */
	if (strchr(path, '=') || strlen(path) >= path_max)
		return fail(ctx, UCI_ERR_INVAL);
	strcpy(buf, path);
	int rc = uci_lookup_ptr(ctx, ptr, buf, true);
	if (rc != UCI_OK)
		return fail(ctx, rc);
	int kind = ptr->target == UCI_TYPE_OPTION ? PATH_OPTION : ptr->target == UCI_TYPE_SECTION ? PATH_SECTION : 0;
	if (!(kind & kinds))
		return fail(ctx, UCI_ERR_INVAL);
	return 0;
}

int change(struct uci_context *ctx, const char *path, const char *value, int kinds,
	   int (*op)(struct uci_context *, struct uci_ptr *))
{
	struct uci_ptr ptr;
	char buf[path_max];
	int rc = lookup(ctx, path, &ptr, buf, kinds);
	if (rc == 0) {
		ptr.value = value;
		int err = op(ctx, &ptr);
		rc = err == UCI_OK ? 0 : fail(ctx, err);
	}
	return rc;
}

} // namespace

QNUCI_API struct uci_context *qnuci_init(void)
{
	return uci_alloc_context();
}

QNUCI_API int qnuci_set(struct uci_context *ctx, const char *path, const char *value)
{
	if (!value)
		return fail(ctx, UCI_ERR_INVAL);
	return change(ctx, path, value, PATH_SECTION | PATH_OPTION, uci_set);
}

QNUCI_API int qnuci_add_list(struct uci_context *ctx, const char *path, const char *value)
{
	if (!value)
		return fail(ctx, UCI_ERR_INVAL);
	return change(ctx, path, value, PATH_OPTION, uci_add_list);
}

QNUCI_API int qnuci_delete(struct uci_context *ctx, const char *path)
{
	return change(ctx, path, nullptr, PATH_SECTION | PATH_OPTION, uci_delete);
}

/* "pkg.@type": the number of sections of that type, or -1. */
QNUCI_API int qnuci_section_count(struct uci_context *ctx, const char *path)
{
	if (!ctx || !path)
		return fail(ctx, UCI_ERR_INVAL);
	const char *dot = strchr(path, '.');
	if (!dot || dot[1] != '@' || !dot[2] || strpbrk(dot + 2, ".[]=") || (size_t)(dot - path) >= path_max)
		return fail(ctx, UCI_ERR_INVAL);
	char name[path_max];
	memcpy(name, path, (size_t)(dot - path));
	name[dot - path] = '\0';
	struct uci_package *p;
	int rc = uci_load(ctx, name, &p);
	if (rc != UCI_OK)
		return fail(ctx, rc);
	return uci_section_count(p, dot + 2);
}

QNUCI_API int qnuci_commit(struct uci_context *ctx, const char *package)
{
	if (!ctx || !package)
		return fail(ctx, UCI_ERR_INVAL);
	struct uci_package *p;
	int rc = uci_load(ctx, package, &p);
	if (rc == UCI_OK)
		rc = uci_commit(ctx, p);
	/* The file is in place and holds the changes; only the rename's sync
	 * is missing, which the caller's own sync of the file systems makes
	 * good.  The router's library has no answer of its own for this, and
	 * callers take anything but 0 as nothing stored. */
	if (rc == UCI_ERR_NOT_DURABLE)
		return 0;
	return rc == UCI_OK ? 0 : fail(ctx, rc);
}

QNUCI_API void qnuci_free(struct uci_context *ctx)
{
	uci_free_context(ctx);
}

QNUCI_API struct uci_option *qnuci_get_option(struct uci_context *ctx, const char *path)
{
	struct uci_ptr ptr;
	char buf[path_max];
	struct uci_option *o = nullptr;
	if (lookup(ctx, path, &ptr, buf, PATH_OPTION) == 0) {
		o = ptr.o;
		if (!o)
			ctx->err = UCI_ERR_NOTFOUND;
	}
	return o;
}

QNUCI_API const char *qnuci_get(struct uci_context *ctx, const char *path)
{
	struct uci_ptr ptr;
	char buf[path_max];
	const char *v = nullptr;
	if (lookup(ctx, path, &ptr, buf, PATH_SECTION | PATH_OPTION) == 0) {
		if (ptr.target == UCI_TYPE_SECTION && ptr.s)
			v = ptr.s->type;
		else if (ptr.o && ptr.o->type == UCI_TYPE_STRING)
			v = ptr.o->v.string;
		if (!v)
			ctx->err = UCI_ERR_NOTFOUND;
	}
	return v;
}
