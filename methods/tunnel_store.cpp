/* The tunnel's package as more than one method handles it: its file kept
 * private before a key goes in, and its peer sections cleared. */
#include "tunnel_store.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qnuci.h"
#include "store_layout.h"

namespace {

/* "qn_s2s.@peer[" and the decimal digits of any int, with room to spare. */
constexpr size_t peer_path_size = 64;

} // namespace

bool make_tunnel_file_private()
{
	/* by descriptor, so what is checked is what is changed; a link is not
	 * followed, and a FIFO put in its place does not hold us up */
	int fd = open(tunnel_package_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT;
	struct stat st;
	bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	if (ok && (st.st_mode & 077))
		ok = fchmod(fd, st.st_mode & 07777 & ~(mode_t)077) == 0;
	close(fd);
	return ok;
}

void delete_peer_sections(uci_context *ctx)
{
	char peer_path[peer_path_size] = {};
	int count = qnuci_section_count(ctx, peer_sections);
	for (int i = count - 1; i >= 0; i--) {
		snprintf(peer_path, sizeof peer_path, peer_section_format, i);
		qnuci_delete(ctx, peer_path);
	}
}
