/*
 * Whether a package in the store's configuration directory still loads, read
 * through a fresh context as the next caller would read it.  Inline, so that
 * only the checks that call it link the store.
 */
#ifndef TESTS_SUPPORT_PACKAGE_PARSES_H
#define TESTS_SUPPORT_PACKAGE_PARSES_H

#include "uci_store.h"

inline bool package_parses(const char *name)
{
	uci_context *ctx = uci_alloc_context();
	uci_package *p = nullptr;
	bool ok = ctx && uci_load(ctx, name, &p) == UCI_OK && p;
	if (ctx)
		uci_free_context(ctx);
	return ok;
}

#endif
