/* Commit: lock the file, read it again, replay this context's changes onto
 * it, write the result beside it and rename it into place.
 *
 * The lock is an flock on the package file itself.  Since every commit
 * replaces the file by a rename, a waiter may wake up holding the lock of a
 * file that is no longer there; it then locks the new one.  Only the holder
 * of the lock on the file currently in place ever renames, so committers of
 * one package take turns and each one reads what the previous one wrote. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"
#include "uci_internal.h"

namespace {

/* The temporary name of a package file being written: hidden, and never a
 * package name (those hold no dots). */
std::string temp_prefix(const char *name)
{
	return std::string(".") + name + ".new-";
}

struct locked_file {
	int fd = -1;
	bool created = false;
	struct stat st = {};
	~locked_file()
	{
		if (fd >= 0)
			close(fd);
	}
};

std::string errno_text(const std::string &what, int err)
{
	return what + ": " + strerror(err);
}

/* Opens and locks the package file, creating it (0600) when it is gone. */
int lock_package(uci_context *ctx, const char *path, locked_file &lf)
{
	for (;;) {
		bool created = false;
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT) {
			fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
			created = fd >= 0;
			if (fd < 0 && errno == EEXIST)
				continue;
		}
		if (fd < 0)
			return set_error(ctx, UCI_ERR_IO, errno_text(path, errno));
		bool current = false;
		if (int err = lock_current(fd, path, LOCK_EX, lf.st, current)) {
			close(fd);
			return set_error(ctx, UCI_ERR_IO, errno_text(std::string("lock ") + path, err));
		}
		if (current) {
			lf.fd = fd;
			lf.created = created;
			return UCI_OK;
		}
		/* replaced while we waited: lock the one in place now */
		close(fd);
	}
}

void unlock_package(const char *path, locked_file &lf, bool keep)
{
	if (lf.created && !keep)
		unlink(path);
	if (lf.fd >= 0)
		close(lf.fd);
	lf.fd = -1;
}

/* A committer killed between writing its temporary file and renaming it
 * leaves that file behind.  Under the package's lock no other committer is
 * writing one, so whatever matches the pattern is such a leftover. */
int remove_stale_temps(const std::string &dir, const char *name)
{
	std::string prefix = temp_prefix(name);
	DIR *d = opendir(dir.c_str());
	if (!d)
		return errno;
	int err;
	while (struct dirent *de = dir_next(d, &err)) {
		if (strncmp(de->d_name, prefix.c_str(), prefix.size()) || strlen(de->d_name) != prefix.size() + 6)
			continue;
		unlinkat(dirfd(d), de->d_name, 0);
	}
	closedir(d);
	return err;
}

int sync_dir(const std::string &dir)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	int rc = fsync(fd) < 0 ? errno : 0;
	close(fd);
	return rc;
}

/* The new file takes the old one's mode and owner; a package file the
 * store creates holds keys, so it is 0600. */
int match_old(int fd, const locked_file &lf)
{
	mode_t mode = lf.created ? 0600 : lf.st.st_mode & 07777;
	if (fchmod(fd, mode) < 0)
		return errno;
	if (lf.created)
		return 0;
	struct stat mine;
	if (fstat(fd, &mine) < 0)
		return errno;
	if ((mine.st_uid != lf.st.st_uid || mine.st_gid != lf.st.st_gid) &&
	    fchown(fd, lf.st.st_uid, lf.st.st_gid) < 0)
		return errno;
	/* a chown may clear set-id bits */
	if (fchmod(fd, mode) < 0)
		return errno;
	return 0;
}

std::string dir_of(const char *path)
{
	std::string p = path;
	size_t slash = p.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

/* Writes text beside the file in dir and renames it over the file. */
int write_replacement(uci_context *ctx, const char *path, const std::string &dir, const char *name,
		      const std::string &text, const locked_file &lf)
{
	if (int err = remove_stale_temps(dir, name))
		return set_error(ctx, err == ENOMEM ? UCI_ERR_MEM : UCI_ERR_IO, errno_text("read directory " + dir, err));

	std::string tmp = dir + "/" + temp_prefix(name) + "XXXXXX";
	int fd = mkostemp(&tmp[0], O_CLOEXEC);
	if (fd < 0)
		return set_error(ctx, UCI_ERR_IO, errno_text("create " + tmp, errno));
	int err = fd_write_all(fd, text);
	const char *step = "write";
	if (!err && (err = match_old(fd, lf)))
		step = "set mode and owner of";
	if (!err && fsync(fd) < 0) {
		err = errno;
		step = "sync";
	}
	if (close(fd) < 0 && !err) {
		err = errno;
		step = "close";
	}
	if (!err && rename(tmp.c_str(), path) < 0) {
		err = errno;
		step = "rename";
	}
	if (err) {
		unlink(tmp.c_str());
		return set_error(ctx, UCI_ERR_IO, errno_text(std::string(step) + " " + tmp, err));
	}
	return UCI_OK;
}

/* Everything that can run out of memory happens before the file is
 * replaced; once it is, the context takes the new tree without fail, so
 * that its changes are never replayed a second time. */
int commit_locked(uci_context *ctx, uci_package *p, locked_file &lf, bool &renamed)
{
	std::string text;
	int err = fd_read_rest(lf.fd, text);
	if (err)
		return set_error(ctx, UCI_ERR_IO, errno_text(p->path, err));
	package_ptr fresh(package_new(ctx, p->e.name, p->path));
	int rc = parse_package(ctx, fresh.get(), text);
	if (rc != UCI_OK)
		return rc;
	replay(ctx, fresh.get(), *p->state);
	/* the identities the sections have in the file about to be written */
	package_number_refs(fresh.get());
	std::string dir = dir_of(p->path);
	rc = write_replacement(ctx, p->path, dir, p->e.name, format_package(fresh.get()), lf);
	if (rc != UCI_OK)
		return rc;
	renamed = true;
	p->state->log.clear();
	package_adopt(p, fresh.release());
	/* The rename is only durable once the directory is.  A failure here
	 * is reported, but the file already holds the changes, so they are no
	 * longer pending. */
	err = sync_dir(dir);
	if (err)
		return set_error(ctx, UCI_ERR_IO, errno_text("sync " + dir, err));
	return UCI_OK;
}

} // namespace

UCI_EXPORT int uci_commit(struct uci_context *ctx, struct uci_package *p)
{
	return context_call(ctx, [&]() -> int {
		if (!p || p->ctx != ctx)
			return set_error(ctx, UCI_ERR_INVAL, "no package of this context given");
		/* A caller that went on after a call failed for lack of memory
		 * would otherwise store part of what it meant to: a delete that
		 * did not happen, a count it never read.  All or nothing. */
		if (ctx->state->ran_out)
			return set_error(ctx, UCI_ERR_MEM, "out of memory earlier in this context; nothing committed");
		if (p->state->log.empty())
			return UCI_OK;
		locked_file lf;
		int rc = lock_package(ctx, p->path, lf);
		if (rc != UCI_OK)
			return rc;
		/* a file made for the lock goes again unless it was replaced */
		bool renamed = false;
		try {
			rc = commit_locked(ctx, p, lf, renamed);
		} catch (...) {
			unlock_package(p->path, lf, renamed);
			throw;
		}
		unlock_package(p->path, lf, renamed);
		return rc;
	});
}
