/* The turn every store-changing method holds for its whole call. */
#include "method_turn.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

/* Every package the methods write lives here; a router without the
 * directory has no store to guard, and the call goes on without a turn. */
constexpr char config_dir[] = "/etc/config";

} // namespace

method_turn::method_turn() : fd(open(config_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
	while (fd >= 0 && flock(fd, LOCK_EX) < 0) {
		if (errno != EINTR) {
			close(fd);
			fd = -1;
		}
	}
}

/* Closing the descriptor ends the turn. */
method_turn::~method_turn()
{
	if (fd >= 0)
		close(fd);
}
