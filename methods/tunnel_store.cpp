#include "tunnel_store.h"

#include <cstdio>

#include "qnuci.h"
#include "store_layout.h"

namespace {

/* "qn_s2s.@peer[" and the decimal digits of any int, with room to spare. */
constexpr size_t peer_path_size = 64;

} // namespace

void delete_peer_sections(uci_context *ctx)
{
	char peer_path[peer_path_size] = {};
	int count = qnuci_section_count(ctx, peer_sections);
	for (int i = count - 1; i >= 0; i--) {
		snprintf(peer_path, sizeof peer_path, peer_section_format, i);
		qnuci_delete(ctx, peer_path);
	}
}
