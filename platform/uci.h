/*
 * The part of the router's UCI library that the module uses directly.
 * The module only reaches packages through a context's root list and adds
 * anonymous sections and options through uci_ptr records; everything else
 * goes through libqnuci.
 */
#ifndef PLATFORM_UCI_H
#define PLATFORM_UCI_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct uci_list {
	struct uci_list *next;
	struct uci_list *prev;
};

enum uci_type {
	UCI_TYPE_UNSPEC = 0,
	UCI_TYPE_PACKAGE = 1,
	UCI_TYPE_SECTION = 2,
	UCI_TYPE_OPTION = 3
};

enum uci_option_type {
	UCI_TYPE_STRING = 0,
	UCI_TYPE_LIST = 1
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

/* Every package, section and option starts with its element, so a pointer to
 * the element is a pointer to the whole record. */
struct uci_element {
	struct uci_list list;
	enum uci_type type;
	char *name;
};

struct uci_context;
struct uci_package_state;

struct uci_package {
	struct uci_element e;
	struct uci_list sections;
	struct uci_context *ctx;
	char *path;
	struct uci_package_state *state;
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

struct uci_context_state;

struct uci_context {
	struct uci_list root; /* loaded packages */
	char *confdir;
	int err;
	struct uci_context_state *state;
};

#define uci_to_package(ptr) ((struct uci_package *)(ptr))
#define uci_to_section(ptr) ((struct uci_section *)(ptr))
#define uci_to_option(ptr) ((struct uci_option *)(ptr))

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
