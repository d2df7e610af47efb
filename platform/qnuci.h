/*
 * The router's configuration-store library: UCI operations by path string
 * ("pkg.section", "pkg.section.option", "pkg.@type", "pkg.@type[i]").
 * Changes stay in the handle until qnuci_commit writes a package.
 */
#ifndef PLATFORM_QNUCI_H
#define PLATFORM_QNUCI_H

#include "uci.h"

#ifdef __cplusplus
extern "C" {
#endif

struct uci_context *qnuci_init(void);
int qnuci_set(struct uci_context *ctx, const char *path, const char *value);
int qnuci_add_list(struct uci_context *ctx, const char *path, const char *value);
int qnuci_delete(struct uci_context *ctx, const char *path);
int qnuci_section_count(struct uci_context *ctx, const char *path);
/* 0 when the package file holds the changes (a sync of the file systems
 * afterwards makes them durable); anything else when it does not: the
 * router's library may hand back libuci's own positive UCI_ERR_* code,
 * the store built here answers -1.  The changes the uci tool left pending
 * for the package are written along with the handle's own. */
int qnuci_commit(struct uci_context *ctx, const char *package);
void qnuci_free(struct uci_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
