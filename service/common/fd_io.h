/* Whole-buffer reads and writes on a descriptor, retried across signals,
 * the lock on a file that others replace or remove, and the end of what a
 * program inherited.  Shared by the
 * tunnel's service (its state files, its pipes) and by our stand-ins for the
 * router's store and uci tool; inline, so nothing here is exported from a
 * library. */
#ifndef SERVICE_COMMON_FD_IO_H
#define SERVICE_COMMON_FD_IO_H

#include <cerrno>
#include <dirent.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "wiped_text.h"

/* Appends everything from the descriptor's offset to its end to text,
 * reading straight into text's own buffer (made as large as the file at
 * once), so that no other copy of what may be a key is left behind; 0 or
 * an errno value. */
inline int fd_read_rest(int fd, std::string &text)
{
	struct stat st;
	if (fstat(fd, &st) == 0 && st.st_size > 0)
		reserve_wiped(text, (size_t)st.st_size + 4096);
	for (;;) {
		reserve_wiped(text, 1);
		size_t had = text.size();
		text.resize(text.capacity());
		ssize_t n = read(fd, &text[had], text.size() - had);
		text.resize(had + (n > 0 ? (size_t)n : 0));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno;
		if (n == 0)
			return 0;
	}
}

/* The next entry of d, or null at its end (*err 0) or when it cannot be
 * read (*err the errno value: EOVERFLOW, say, for a 32-bit offset on a
 * large file system), which must not pass for the end. */
inline struct dirent *dir_next(DIR *d, int *err)
{
	errno = 0;
	struct dirent *e = readdir(d);
	*err = e ? 0 : errno;
	return e;
}

/* Writes all of text, however many writes it takes; 0 or an errno value. */
inline int fd_write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno;
		done += (size_t)n;
	}
	return 0;
}

/* Takes the flock how (LOCK_SH or LOCK_EX) on fd, opened from path, and
 * tells whether fd is still the file at path: one renamed over or removed
 * while we waited is not, and its locker opens the path again.  mine gets
 * fd's status.  0 or an errno value. */
inline int lock_current(int fd, const char *path, int how, struct stat &mine, bool &current)
{
	while (flock(fd, how) < 0)
		if (errno != EINTR)
			return errno;
	if (fstat(fd, &mine) < 0)
		return errno;
	struct stat now;
	current = stat(path, &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
	return 0;
}

/* Closes every descriptor above the standard three.  A program that
 * outlives its caller (a daemon a service script starts) must not keep
 * what it inherited open for as long: a lock the script holds would stay
 * held, a pipe its caller reads would never end. */
inline void close_inherited()
{
	if (close_range(3, ~0U, 0) == 0)
		return;
	long max = sysconf(_SC_OPEN_MAX);
	for (long fd = 3; fd < max && fd < 65536; ++fd)
		close(static_cast<int>(fd));
}

#endif
