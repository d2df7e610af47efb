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
/* 0 when the package file holds the changes and is durable; 1 when it holds
 * them but its directory could not be synced (a sync of the file systems may
 * still make them durable); -1 when nothing was written. */
int qnuci_commit(struct uci_context *ctx, const char *package);
void qnuci_free(struct uci_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
