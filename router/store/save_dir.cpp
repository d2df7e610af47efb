/* The save directory's files of pending changes (see save_dir.h). */
#include "save_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fd_io.h"
#include "uci_syntax.h"
#include "wiped_text.h"

namespace {

int read_all(int fd, std::string &text)
{
	if (lseek(fd, 0, SEEK_SET) < 0)
		return errno;
	return fd_read_rest(fd, text);
}

/* The caller's own, and writable by no one else. */
bool owned_privately(const struct stat &st)
{
	return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/* 0, ENOENT when there is none, or why it is not used.  A link is not
 * followed: a planted one could lead anywhere. */
int dir_check(const std::string &dir)
{
	struct stat st;
	if (lstat(dir.c_str(), &st) < 0)
		return errno;
	if (!S_ISDIR(st.st_mode))
		return S_ISLNK(st.st_mode) ? PENDING_FOREIGN_DIR : ENOTDIR;
	return owned_privately(st) ? 0 : PENDING_FOREIGN_DIR;
}

int file_check(int fd)
{
	struct stat st;
	if (fstat(fd, &st) < 0)
		return errno;
	return S_ISREG(st.st_mode) && owned_privately(st) ? 0 : PENDING_FOREIGN_FILE;
}

} // namespace

const char *pending_error_text(int err)
{
	switch (err) {
	case PENDING_FOREIGN_DIR:
		return "save directory not used: it must be a directory of your own that no one else can write";
	case PENDING_FOREIGN_FILE:
		return "pending changes not used: the file must be your own and no one else may write it";
	}
	return strerror(err);
}

int pending_dir_make(const std::string &dir)
{
	if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST)
		return errno;
	return dir_check(dir);
}

int pending_open(pending_file &pf, const std::string &dir, const std::string &package, pending_lock how)
{
	bool create = how == PENDING_APPEND;
	pf.path = dir + "/" + package;
	pf.fd = -1;
	/* values may be keys: the file is private, and a link planted in
	 * the save directory is not followed */
	int flags = (how == PENDING_SHARED ? O_RDONLY : O_RDWR | O_APPEND) | O_CLOEXEC | O_NOFOLLOW |
		    (create ? O_CREAT : 0);
	if (int err = dir_check(dir))
		return !create && err == ENOENT ? 0 : err;
	for (;;) {
		int fd = open(pf.path.c_str(), flags, 0600);
		if (fd < 0)
			return !create && errno == ENOENT ? 0 : errno;
		/* checked before anything is read from it or written to it */
		if (int err = file_check(fd)) {
			close(fd);
			return err;
		}
		struct stat st;
		bool current = false;
		int err = lock_current(fd, pf.path.c_str(), how == PENDING_SHARED ? LOCK_SH : LOCK_EX, st, current);
		if (err) {
			close(fd);
			return err;
		}
		if (current) {
			pf.fd = fd;
			pf.exclusive = how != PENDING_SHARED;
			return 0;
		}
		/* committed and removed while we waited */
		close(fd);
	}
}

void pending_close(pending_file &pf)
{
	if (pf.fd >= 0)
		close(pf.fd);
	pf.fd = -1;
}

namespace {

/* The number of the line at pos. */
int line_at(const std::string &text, size_t pos)
{
	int n = 1;
	for (size_t i = 0; i < pos; i++)
		n += text[i] == '\n';
	return n;
}

} // namespace

int pending_read(const pending_file &pf, std::vector<delta_change> &out, std::vector<int> &bad_lines, bool *torn)
{
	out.clear();
	bad_lines.clear();
	*torn = false;
	if (pf.fd < 0)
		return 0;
	std::string text;
	int err = read_all(pf.fd, text);
	size_t pos = 0;
	for (;;) {
		if (err)
			break;
		size_t start = pos;
		delta_change c;
		delta_read r = delta_next(text, pos, c);
		if (r == DELTA_END)
			break;
		if (r == DELTA_READ) {
			out.push_back(std::move(c));
			continue;
		}
		wipe_text(c.value);
		if (r == DELTA_BAD) {
			bad_lines.push_back(line_at(text, start));
			continue;
		}
		*torn = true;
		if (pf.exclusive && ftruncate(pf.fd, (off_t)start) < 0)
			err = errno;
		break;
	}
	wipe_text(text);
	return err;
}

void pending_forget(std::vector<delta_change> &changes)
{
	for (delta_change &c : changes)
		wipe_text(c.value);
	changes.clear();
}

int pending_append(const pending_file &pf, const delta_change &c)
{
	std::string line = delta_format(c);
	/* one write with O_APPEND, under the lock */
	int err = fd_write_all(pf.fd, line);
	wipe_text(line);
	return err;
}

int pending_remove(const pending_file &pf)
{
	return unlink(pf.path.c_str()) < 0 && errno != ENOENT ? errno : 0;
}

void pending_warn(const std::string &what, const char *why)
{
	fprintf(stderr, "uci: warning: %s: %s\n", what.c_str(), why);
}

void pending_warn_unapplied(const delta_change &c, const char *why)
{
	fprintf(stderr, "uci: warning: pending %s no longer applies: %s\n", delta_op_name(c.op), why);
}

int pending_packages(const std::string &dir, std::vector<std::string> &names)
{
	names.clear();
	if (int err = dir_check(dir))
		return err == ENOENT ? 0 : err;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return errno == ENOENT ? 0 : errno;
	int err;
	while (struct dirent *de = dir_next(d, &err))
		if (valid_package_name(de->d_name))
			names.push_back(de->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	return err;
}
