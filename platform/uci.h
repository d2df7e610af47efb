/*
 * The part of the router's UCI library that the module uses directly, and
 * nothing more: the module reaches a loaded package through the context's
 * list of packages, and adds anonymous sections and their options through
 * uci_ptr records; everything else goes through libqnuci.  Packages,
 * sections, options and the context itself are the library's records and
 * stay opaque here, so that nothing in the module can come to depend on a
 * layout that is not this library's; where a value or a layout is given,
 * it is the router's.
 */
#ifndef PLATFORM_UCI_H
#define PLATFORM_UCI_H

#ifdef __cplusplus
extern "C" {
#endif

struct uci_list {
	struct uci_list *next;
	struct uci_list *prev;
};

/* The kind of an element, and what a uci_ptr points at. */
enum uci_type {
	UCI_TYPE_UNSPEC = 0,
	UCI_TYPE_DELTA = 1,
	UCI_TYPE_PACKAGE = 2,
	UCI_TYPE_SECTION = 3,
	UCI_TYPE_OPTION = 4,
	UCI_TYPE_PATH = 5,
	UCI_TYPE_BACKEND = 6,
	UCI_TYPE_ITEM = 7,
	UCI_TYPE_HOOK = 8
};

enum {
	UCI_OK = 0,
	UCI_ERR_MEM,
	UCI_ERR_INVAL,
	UCI_ERR_NOTFOUND,
	UCI_ERR_IO,
	UCI_ERR_PARSE,
	UCI_ERR_DUPLICATE,
	UCI_ERR_UNKNOWN
};

struct uci_context;
struct uci_element;
struct uci_package;
struct uci_section;
struct uci_option;

/* A package's record begins with its element, so the element that a lookup
 * in the list of packages finds is the package. */
#define uci_to_package(ptr) ((struct uci_package *)(ptr))

/* The router's context begins with the list of the packages loaded into it
 * (its member root); what follows is the library's own. */
static inline struct uci_list *uci_context_root(struct uci_context *ctx)
{
	return (struct uci_list *)(void *)ctx;
}

/* Names one package, section or option, and the value to give it. */
struct uci_ptr {
	enum uci_type target;
	int flags;
	struct uci_package *p;
	struct uci_section *s;
	struct uci_option *o;
	struct uci_element *last;
	const char *package;
	const char *section;
	const char *option;
	const char *value;
};

/* Finds the element named name in list (a list of elements of one kind). */
int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
		    const char *name);
/* Adds an anonymous section of the given type to p. */
int uci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
		    struct uci_section **res);
/* With ptr->p and ptr->s set and ptr->o cleared: sets option ptr->option to
 * ptr->value (uci_set), or appends ptr->value to list ptr->option (uci_add_list). */
int uci_set(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr);

#ifdef __cplusplus
}
#endif

#endif
