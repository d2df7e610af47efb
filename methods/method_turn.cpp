/* The turn every store-changing method holds for its whole call. */
#include "method_turn.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

/* Every package the methods write lives here; a router without the
 * directory has no store to guard, and the call goes on without a turn. */
constexpr char config_dir[] = "/etc/config";

} // namespace

method_turn turn_take()
{
	method_turn turn = { open(config_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
	while (turn.fd >= 0 && flock(turn.fd, LOCK_EX) < 0) {
		if (errno != EINTR) {
			close(turn.fd);
			turn.fd = -1;
		}
	}
	return turn;
}

/* Closing the descriptor ends the turn. */
void turn_give(method_turn turn)
{
	if (turn.fd >= 0)
		close(turn.fd);
}

int run_in_turn(method_body *body, json_t *request, json_t *response)
{
	method_turn turn = turn_take();
	int result = body(request, response);
	turn_give(turn);
	return result;
}
