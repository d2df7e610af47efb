/* Values of the stored configuration by path (see stored_value.h). */
#include "stored_value.h"

#include <cstdlib>
#include <cstring>

uci_option *stored_option(uci_context *ctx, const char *path)
{
	/* The lookup splits its text in place: a copy of the path, which
	 * never names a secret, only a place. */
	std::string text(path);
	uci_ptr ptr;
	std::memset(&ptr, 0, sizeof ptr);
	if (uci_lookup_ptr(ctx, &ptr, &text[0], true) != UCI_OK || !(ptr.flags & UCI_LOOKUP_COMPLETE))
		return nullptr;
	return ptr.o;
}

const char *stored_text(uci_context *ctx, const char *path)
{
	uci_option *o = stored_option(ctx, path);
	return o && o->type == UCI_TYPE_STRING ? o->v.string : nullptr;
}

std::string stored_error(uci_context *ctx)
{
	char *text = nullptr;
	uci_get_errorstr(ctx, &text, nullptr);
	std::string why = text ? text : "out of memory";
	std::free(text);
	return why;
}
