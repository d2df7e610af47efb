#include "tunnel_store.h"

#include <stdio.h>

#include "method_frame.h"
#include "qnuci.h"

void delete_peer_sections(struct uci_context *ctx)
{
	char path[path_buf_size] = {};
	int count = qnuci_section_count(ctx, "qn_s2s.@peer");
	for (int i = count - 1; i >= 0; i--) {
		snprintf(path, sizeof path, "qn_s2s.@peer[%d]", i);
		qnuci_delete(ctx, path);
	}
}
