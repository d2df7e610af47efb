/* The lock every store-changing method holds for its whole call. */
#include "store_lock.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "method_frame.h"
#include "run_dir.h"

namespace {

constexpr char lock_name[] = "store.lock";

/* How long a call waits for the lock: 250 steps of 20 ms. */
constexpr int lock_wait_steps = 250;
constexpr long lock_wait_step_ns = 20 * 1000 * 1000;

/* The lock file, which no one but us may even open. */
int open_lock_file()
{
	int dir = run_dir_open();
	if (dir < 0)
		return -1;
	int fd = openat(dir, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	close(dir);
	if (fd >= 0 && !run_dir_only_ours(fd, S_IFREG)) {
		close(fd);
		fd = -1;
	}
	return fd;
}

/* Tries for the lock until the wait is over; an flock that blocks could not
 * be given up. */
bool wait_for_lock(int fd)
{
	struct timespec step = { 0, lock_wait_step_ns };
	for (int i = 0; i < lock_wait_steps; i++) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return true;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return false;
		nanosleep(&step, nullptr);
	}
	return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

} // namespace

store_lock_held store_lock()
{
	store_lock_held held = { open_lock_file() };
	if (held.fd >= 0 && !wait_for_lock(held.fd)) {
		close(held.fd);
		held.fd = -1;
	}
	return held;
}

/* Closing the descriptor lets the lock go. */
void store_unlock(store_lock_held held)
{
	if (held.fd >= 0)
		close(held.fd);
}

int run_locked(method_body *body, json_t *request, json_t *response)
{
	store_lock_held held = store_lock();
	if (held.fd < 0)
		return method_fail(response, err_busy, nullptr);
	int result = body(request, response);
	store_unlock(held);
	return result;
}
