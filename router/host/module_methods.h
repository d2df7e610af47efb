/* Which functions of a loaded module are remote-call methods. */
#ifndef RPC_HOST_MODULE_METHODS_H
#define RPC_HOST_MODULE_METHODS_H

#include <stddef.h>

/* Every method has this shape: the request is only read, the response only
 * gets members added, both stay the caller's. */
typedef struct json_t json_t;
typedef int (*rpc_method_fn)(json_t *request, json_t *response);

struct method_list {
	const char **names;	/* sorted, pointing into the module's own strings */
	size_t count;
};

/* Lists the functions the module itself exports that may be called as
 * methods.  Returns 0, or -errno when the module's symbol table cannot be
 * read. The caller frees list->names. */
int module_list_methods(void *handle, struct method_list *list);

/* Why name, though exported, must not be called as a method; NULL when it
 * may be. */
const char *method_refusal(const char *name);

#endif
