/* What the module is given of the router's UCI library, checked against the
 * router's own header as a firmware ships it: its values and the one record
 * the module fills.  Compiled as C11 with nothing but platform/uci.h, as the
 * module's sources see it.  A value that differed would have the module
 * misread a router's memory, so the build itself fails. */
#include <stddef.h>

#include "uci.h"

_Static_assert(UCI_TYPE_UNSPEC == 0 && UCI_TYPE_DELTA == 1 && UCI_TYPE_PACKAGE == 2 &&
		       UCI_TYPE_SECTION == 3 && UCI_TYPE_OPTION == 4 && UCI_TYPE_PATH == 5 &&
		       UCI_TYPE_BACKEND == 6 && UCI_TYPE_ITEM == 7 && UCI_TYPE_HOOK == 8,
	       "enum uci_type as the router's");
_Static_assert(UCI_OK == 0 && UCI_ERR_MEM == 1 && UCI_ERR_INVAL == 2 && UCI_ERR_NOTFOUND == 3 &&
		       UCI_ERR_IO == 4 && UCI_ERR_PARSE == 5 && UCI_ERR_DUPLICATE == 6 && UCI_ERR_UNKNOWN == 7,
	       "error codes as the router's");
/* target and flags, then eight pointers */
_Static_assert(offsetof(struct uci_ptr, p) == 2 * sizeof(int), "uci_ptr: target, flags, then p");
_Static_assert(offsetof(struct uci_ptr, value) == offsetof(struct uci_ptr, p) + 7 * sizeof(void *),
	       "uci_ptr: p, s, o, last, package, section, option, value");
_Static_assert(sizeof(struct uci_list) == 2 * sizeof(void *), "uci_list: next, prev");

/* The context, packages, sections and options stay opaque (incomplete) in
 * it: the module's sizes and offsets of them would be its own guess.  Only
 * the context's first member, its list of packages, is taken. */
int main(void)
{
	struct uci_list head = { &head, &head };
	return uci_context_root((struct uci_context *)(void *)&head) == &head ? 0 : 1;
}
