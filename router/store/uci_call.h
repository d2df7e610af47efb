/* The frame of libuci's exported calls on a context: the error they leave
 * in it, and nothing thrown crossing into C callers. */
#ifndef ROUTER_UCI_CALL_H
#define ROUTER_UCI_CALL_H

#include <string>

#include "uci_internal.h"

/* sets ctx->err and the text, returns the code */
inline int set_error(uci_context *ctx, int code, const std::string &msg)
{
	ctx->err = code;
	if (ctx->state)
		ctx->state->errmsg = msg;
	return code;
}

inline void clear_error(uci_context *ctx)
{
	ctx->err = UCI_OK;
	if (ctx->state)
		ctx->state->errmsg.clear();
}

/* exported entry points run their body through this: nothing thrown (only
 * std::bad_alloc can be) crosses into C callers */
template <class F> int guarded(uci_context *ctx, F &&body) noexcept
{
	try {
		return body();
	} catch (...) {
		if (ctx) {
			ctx->err = UCI_ERR_MEM;
			if (ctx->state) {
				ctx->state->errmsg.clear();
				ctx->state->ran_out = true;
			}
		}
		return UCI_ERR_MEM;
	}
}

/* The frame of an exported call on a context: without one it is
 * UCI_ERR_INVAL; otherwise the last error is cleared and the body runs
 * guarded. */
template <class F> int context_call(uci_context *ctx, F &&body) noexcept
{
	if (!ctx)
		return UCI_ERR_INVAL;
	return guarded(ctx, [&]() -> int {
		clear_error(ctx);
		return body();
	});
}

#endif
