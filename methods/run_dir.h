/*
 * The run directory of the tunnel's files, /tmp/s2s: the methods' store
 * lock lies in it, and the service's per-link locks and state.  /tmp is
 * everyone's, so whoever comes first makes it (the init script at boot,
 * or else the first caller), and every user checks before each use that
 * it is root's own and closed to everyone else: a directory another user
 * made there, or a link to one, would hand that user the locks.  Sticky
 * /tmp keeps anyone else from renaming it away once it is there.
 *
 * Header only: the module and the service each compile their own copy,
 * and nothing of it is exported from libs2s.so.
 */
#ifndef S2S_RUN_DIR_H
#define S2S_RUN_DIR_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

inline constexpr char run_dir_path[] = "/tmp/s2s";

/* Whether an open file is of `type` (S_IFDIR, S_IFREG), ours, and closed
 * to everyone else. */
inline bool run_dir_only_ours(int fd, mode_t type)
{
	struct stat st;
	return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == geteuid() &&
	       (st.st_mode & 077) == 0;
}

/* The run directory opened, made first when it is not there.  -1 with
 * errno EPERM when it is there but not ours alone (a link, not a
 * directory, another's directory, one others may write to); -1 with the
 * cause when it cannot be made or opened. */
inline int run_dir_open(void)
{
	if (mkdir(run_dir_path, 0700) != 0 && errno != EEXIST)
		return -1;
	int dir = open(run_dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dir < 0) {
		if (errno == ELOOP || errno == ENOTDIR)
			errno = EPERM;
		return -1;
	}
	if (!run_dir_only_ours(dir, S_IFDIR)) {
		close(dir);
		errno = EPERM;
		return -1;
	}
	return dir;
}

#endif
