/*
 * The stored configuration as the service reads it, through the router's
 * own libuci calls only: a value by its UCI path, and why a load failed.
 */
#ifndef SERVICE_STORED_VALUE_H
#define SERVICE_STORED_VALUE_H

#include <string>

#include "uci_records.h"

/* The option at path ("pkg.section.option", "pkg.@type[i].option"), loading
 * its package into ctx when needed; nullptr when absent. */
uci_option *stored_option(uci_context *ctx, const char *path);

/* The text of a single-valued option; nullptr when absent or a list.  It
 * belongs to the context and lives as long as it does. */
const char *stored_text(uci_context *ctx, const char *path);

/* What the context's last failure was, for one line on standard error. */
std::string stored_error(uci_context *ctx);

#endif
