/* The lock every store-changing method holds for its whole call. */
#include "store_lock.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "method_frame.h"

namespace {

/* Root's own directory for the router's run-time files; /tmp is sticky, so
 * no one else can rename it away once it is there. */
constexpr char run_dir[] = "/tmp/s2s";
constexpr char lock_name[] = "store.lock";

/* How long a call waits for the lock: 250 steps of 20 ms. */
constexpr int lock_wait_steps = 250;
constexpr long lock_wait_step_ns = 20 * 1000 * 1000;

/* A directory, or a file, that we own and no one else may write to or
 * (the lock) even open. */
bool only_ours(int fd, mode_t type)
{
	struct stat st;
	return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == geteuid() &&
	       (st.st_mode & 077) == 0;
}

/* The run directory, made when it is not there yet; -1 when it is not ours
 * (a link, another's directory, one others may write to). */
int open_run_dir()
{
	if (mkdir(run_dir, 0700) != 0 && errno != EEXIST)
		return -1;
	int dir = open(run_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dir >= 0 && !only_ours(dir, S_IFDIR)) {
		close(dir);
		dir = -1;
	}
	return dir;
}

int open_lock_file()
{
	int dir = open_run_dir();
	if (dir < 0)
		return -1;
	int fd = openat(dir, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	close(dir);
	if (fd >= 0 && !only_ours(fd, S_IFREG)) {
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
