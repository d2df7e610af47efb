/*
 * The part of the router's UCI library that the tunnel's service uses to
 * read the stored tunnel: a context, the load of a package, the lookup of a
 * path, the text of the last error, and the records of a loaded package as
 * OpenWrt's libuci lays them out.  The module needs none of it (uci.h keeps
 * the records opaque there); the service walks sections and options as any
 * of the router's own programs does.
 *
 * Of a package only its leading element and list of sections are given:
 * what follows them differs between libuci's releases, and nothing here
 * reads it.
 */
#ifndef PLATFORM_UCI_RECORDS_H
#define PLATFORM_UCI_RECORDS_H

#include <stdbool.h>
#include <stddef.h>

#include "uci.h"

#ifdef __cplusplus
extern "C" {
#endif

enum uci_option_type {
	UCI_TYPE_STRING = 0,
	UCI_TYPE_LIST = 1
};

/* Every package, section and option starts with its element, so a pointer
 * to the element is a pointer to the whole record. */
struct uci_element {
	struct uci_list list;
	enum uci_type type;
	char *name;
};

struct uci_section {
	struct uci_element e;
	struct uci_list options;
	struct uci_package *package;
	bool anonymous;
	char *type;
};

struct uci_option {
	struct uci_element e;
	struct uci_section *section;
	enum uci_option_type type;
	union {
		struct uci_list list;
		char *string;
	} v;
};

/* The head that every package record starts with. */
struct uci_package_head {
	struct uci_element e;
	struct uci_list sections;
};

static inline struct uci_list *uci_package_sections(struct uci_package *p)
{
	return (struct uci_list *)(void *)((char *)p + offsetof(struct uci_package_head, sections));
}

#define uci_to_section(ptr) ((struct uci_section *)(ptr))
#define uci_to_option(ptr) ((struct uci_option *)(ptr))
#define uci_list_to_element(l) ((struct uci_element *)(l))

/* for (each element e of the list at head); do not unlink e inside the loop.
 * (The parameters are not called "list": that is the member's name.) */
#define uci_foreach_element(head, e)                                           \
	for ((e) = uci_list_to_element((head)->next); &(e)->list != (head);    \
	     (e) = uci_list_to_element((e)->list.next))

/* ptr->flags after uci_lookup_ptr */
enum {
	UCI_LOOKUP_DONE = 1,     /* the path was understood */
	UCI_LOOKUP_COMPLETE = 2, /* and everything it names exists */
	UCI_LOOKUP_EXTENDED = 4, /* the section was given as @type[i] */
};

/* A context on the router's configuration directory; NULL when out of
 * memory.  Freeing it frees its packages and every change not committed. */
struct uci_context *uci_alloc_context(void);
void uci_free_context(struct uci_context *ctx);

/* Loads the package name into the context: UCI_OK with *pkg set, or a
 * UCI_ERR_* code. */
int uci_load(struct uci_context *ctx, const char *name, struct uci_package **pkg);

/* Splits str in place ("pkg.section.option", with extended also
 * "pkg.@type[i].option"), loads the package when needed and fills ptr: the
 * names, and p, s and o for what exists (ptr->flags says whether all of it
 * does).  UCI_OK, or a UCI_ERR_* code. */
int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);

/* What went wrong last in the context, as a text the caller frees, after
 * prefix and ": " when prefix is not NULL. */
void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
