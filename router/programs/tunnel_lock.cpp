// The tunnel's state directory and per-link lock (see tunnel_lock.h).
#include "tunnel_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char state_dir[] = "/tmp/s2s-tunnel";

} // namespace

std::string tunnel_state_path(const char *iface) { return std::string(state_dir) + "/" + iface; }

bool tunnel_state_dir_ok(bool make)
{
	if (make && mkdir(state_dir, 0700) != 0 && errno != EEXIST)
		return false;
	struct stat st;
	if (lstat(state_dir, &st) != 0)
		return false;
	if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) {
		static bool said = false;
		if (!said)
			std::fprintf(stderr, "%s: %s is not this program's own directory; not used\n",
				     program_invocation_short_name, state_dir);
		said = true;
		return false;
	}
	return true;
}

int tunnel_lock_link(const char *iface, bool make)
{
	if (!tunnel_state_dir_ok(make))
		return -1;
	int fd = open((tunnel_state_path(iface) + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
	}
	return fd;
}

void tunnel_unlock_link(int fd)
{
	if (fd >= 0)
		close(fd);
}
