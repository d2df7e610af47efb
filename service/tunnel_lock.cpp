/* The tunnel's state directory and per-link lock (see tunnel_lock.h). */
#include "tunnel_lock.h"

#include "run_dir.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string tunnel_state_path(const char *iface) { return std::string(run_dir_path) + "/tunnel." + iface; }

/* Without root's own directory there is neither lock nor state, and the
 * callers refuse to run: a down that cannot read what the last up installed
 * would leave its routes behind. */
bool tunnel_state_dir_ok()
{
	const int dir = run_dir_open();
	if (dir < 0) {
		static bool said = false;
		if (errno == EPERM && !said) {
			std::fprintf(stderr,
				     "%s: %s is not root's own directory (a link, another user's, or open to "
				     "others); refusing to run without its lock and state\n",
				     program_invocation_short_name, run_dir_path);
			said = true;
		}
		return false;
	}
	close(dir);
	return true;
}

int tunnel_lock_link(const char *iface)
{
	if (!tunnel_state_dir_ok())
		return -1;
	int fd = open((tunnel_state_path(iface) + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	int rc = -1;
	while (fd >= 0 && (rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
	}
	if (fd >= 0 && rc != 0) {
		close(fd);
		fd = -1;
	}
	if (fd < 0)
		std::fprintf(stderr, "%s: cannot lock %s; nothing done\n", program_invocation_short_name, iface);
	return fd;
}

void tunnel_unlock_link(int fd)
{
	if (fd >= 0)
		close(fd);
}
