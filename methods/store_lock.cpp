/* The lock every store-changing method holds for its whole call. */
#include "store_lock.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "method_frame.h"
#include "run_dir.h"

namespace {

constexpr char lock_name[] = "store.lock";

/* Where the store keeps a package: the file whose flock the store takes. */
constexpr char package_dir[] = "/etc/config";
constexpr size_t package_path_size = 128;

/* How long a call waits, for the lock and for the packages' files together:
 * 250 steps of 20 ms. */
constexpr int lock_wait_steps = 250;
constexpr long lock_wait_step_ns = 20 * 1000 * 1000;

/* What is left of a call's wait. */
struct wait_budget {
	int steps;
};

/* One step of the wait; false once the wait is over. */
bool wait_step(wait_budget &budget)
{
	if (budget.steps <= 0)
		return false;
	budget.steps--;
	struct timespec step = { 0, lock_wait_step_ns };
	nanosleep(&step, nullptr);
	return true;
}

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

/* Tries for the flock how on fd until the wait is over; an flock that
 * blocks could not be given up. */
bool try_flock(int fd, int how, wait_budget &budget)
{
	for (;;) {
		if (flock(fd, how | LOCK_NB) == 0)
			return true;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return false;
		if (!wait_step(budget))
			return false;
	}
}

/* Whether no one else holds the package file's flock, tried without
 * blocking until the wait is over: the store's own flock on it waits
 * without a limit, and anyone who may read the file may take one.  The
 * try is let go at once, since the store takes its lock on a descriptor of
 * its own, which ours would hold up.  A file that is missing or is no
 * regular file is not ours to judge: the method and the store answer for
 * it as they do. */
bool package_free(const char *package, wait_budget &budget)
{
	char path[package_path_size] = {};
	snprintf(path, sizeof path, "%s/%s", package_dir, package);
	/* a FIFO put in its place does not hold us up, nor is a link followed */
	int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return true;
	struct stat st;
	bool unheld = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || try_flock(fd, LOCK_EX, budget);
	close(fd);
	return unheld;
}

bool packages_free(std::span<const char *const> packages, wait_budget &budget)
{
	for (const char *package : packages)
		if (!package_free(package, budget))
			return false;
	return true;
}
} // namespace

store_lock_held store_lock(std::span<const char *const> packages)
{
	wait_budget budget = { lock_wait_steps };
	store_lock_held held = { open_lock_file() };
	if (held.fd >= 0 && (!try_flock(held.fd, LOCK_EX, budget) || !packages_free(packages, budget))) {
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

int run_locked(method_body *body, json_t *request, json_t *response, std::span<const char *const> packages)
{
	store_lock_held held = store_lock(packages);
	if (held.fd < 0)
		return method_fail(response, err_busy, nullptr);
	int result = body(request, response);
	store_unlock(held);
	return result;
}
