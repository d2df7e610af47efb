/* Commit: lock the package, read its file again, replay this context's
 * changes onto it, write the result beside it and rename it into place; or,
 * when the file is as this context read it, write the context's own tree.
 *
 * The lock is the router library's own: an exclusive flock on the package
 * file itself, waited for as long as it takes, as a load takes a shared one
 * while it reads.  Anyone who can open the file can therefore hold its
 * commits up; the module guards its own calls against that before it lets
 * the store near a package, and nothing here is stricter than the router.
 *
 * The commit renames a new file over the one it locked, so a waiter may
 * wake up holding the lock of a file that is no longer at the path; it
 * opens the path again and locks what is there now.  Only the holder of the
 * lock on the file at the path ever renames, so committers of one package
 * take turns and each one reads what the previous one wrote. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"
#include "uci_call.h"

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

/* Opens the package file, creating it (0600) when it is gone, and takes
 * its lock: the file still at the path once the lock is had. */
int open_package(uci_context *ctx, const char *path, locked_file &lf)
{
	for (;;) {
		bool created = false;
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT) {
			fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
			created = fd >= 0;
			/* an editor that does not lock put one there meanwhile */
			if (fd < 0 && errno == EEXIST)
				continue;
		}
		if (fd < 0)
			return set_error(ctx, UCI_ERR_IO, errno_text(path, errno));
		bool current = false;
		if (int err = lock_current(fd, path, LOCK_EX, lf.st, current)) {
			close(fd);
			return set_error(ctx, UCI_ERR_IO, errno_text("lock " + std::string(path), err));
		}
		if (!current) {
			/* committed over, or removed, while we waited */
			close(fd);
			continue;
		}
		lf.fd = fd;
		lf.created = created;
		return UCI_OK;
	}
}

/* Editors write a new file and rename it over the package without taking
 * our lock, and may write in place: whether path still names the file that
 * was locked, as it was when it was read. */
bool still_in_place(const char *path, const locked_file &lf)
{
	struct stat now;
	return stat(path, &now) == 0 && now.st_dev == lf.st.st_dev && now.st_ino == lf.st.st_ino &&
	       now.st_size == lf.st.st_size && now.st_mtim.tv_sec == lf.st.st_mtim.tv_sec &&
	       now.st_mtim.tv_nsec == lf.st.st_mtim.tv_nsec;
}

/* write_replacement found the file replaced since it was read. */
constexpr int replaced_meanwhile = -1;
constexpr int replaced_tries = 100;

bool same_file(const char *path, const struct stat &st)
{
	struct stat now;
	return stat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

/* Renames tmp over path only while path still holds the file that was
 * locked and read.  Where the file system can exchange two names at once,
 * the exchange comes first and the file it displaced is checked after, so
 * that no other writer's rename slips in between check and rename; another
 * writer's file is exchanged back.  Elsewhere the check comes just before a
 * plain rename.  0, replaced_meanwhile (tmp gone) or an errno value. */
int put_in_place(const std::string &tmp, const char *path, const locked_file &lf)
{
	struct stat ours;
	if (stat(tmp.c_str(), &ours) < 0)
		return errno;
	if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
		if (!still_in_place(tmp.c_str(), lf)) {
			renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path, RENAME_EXCHANGE);
			if (same_file(tmp.c_str(), ours))
				unlink(tmp.c_str());
			return replaced_meanwhile;
		}
		/* the old file; if it stays, the next commit removes it */
		unlink(tmp.c_str());
		return 0;
	}
	bool removed = errno == ENOENT;
	if (!removed && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
		return errno;
	if (removed || !still_in_place(path, lf)) {
		unlink(tmp.c_str());
		return replaced_meanwhile;
	}
	return rename(tmp.c_str(), path) < 0 ? errno : 0;
}

void unlock_package(const char *path, locked_file &lf, bool keep)
{
	/* another writer's file that took the place of ours stays */
	if (lf.created && !keep && still_in_place(path, lf))
		unlink(path);
	if (lf.fd >= 0)
		close(lf.fd);
	lf.fd = -1;
}

/* Whether another committer holds the file's flock: the file it displaced
 * with its own, which lies under a temporary name until it has checked it
 * and removed it, and which it keeps locked until then. */
bool held_by_another(int dir, const char *entry)
{
	int fd = openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool held = flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
	close(fd);
	return held;
}

/* A committer killed between writing its temporary file and renaming it
 * leaves that file behind.  Under the package's lock no other committer is
 * writing one, so whatever matches the pattern and is not locked is such a
 * leftover.  The one the last committer is still checking is locked: the
 * new file it put in place is the one this committer locked, as soon as it
 * was there. */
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
		if (!held_by_another(dirfd(d), de->d_name))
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

/* The new file takes the old one's mode and owner, as the router's own
 * library does: it never narrows a mode, so whoever writes a key into a
 * package makes its file private first.  A package file the store creates
 * may come to hold keys, so it is 0600. */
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
		      const std::string &text, const locked_file &lf, struct stat &written)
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
	if (!err && fstat(fd, &written) < 0) {
		err = errno;
		step = "stat";
	}
	if (close(fd) < 0 && !err) {
		err = errno;
		step = "close";
	}
	if (!err) {
		err = put_in_place(tmp, path, lf);
		if (err == replaced_meanwhile)
			return replaced_meanwhile;
		step = "rename";
	}
	if (err) {
		unlink(tmp.c_str());
		return set_error(ctx, UCI_ERR_IO, errno_text(std::string(step) + " " + tmp, err));
	}
	return UCI_OK;
}

/* Whether the locked file is the one this context last read or wrote,
 * unchanged since. */
bool as_known(const uci_package *p, const locked_file &lf)
{
	const struct stat &k = p->state->file_st;
	return p->state->file_known && !lf.created && k.st_dev == lf.st.st_dev && k.st_ino == lf.st.st_ino &&
	       k.st_size == lf.st.st_size && k.st_mtim.tv_sec == lf.st.st_mtim.tv_sec &&
	       k.st_mtim.tv_nsec == lf.st.st_mtim.tv_nsec;
}

/* The rename is only durable once the directory is.  A failure here is
 * told apart from one that wrote nothing: the file already holds the
 * changes, so they are no longer pending, and the caller may still make
 * them durable with a sync of its own. */
int sync_written(uci_context *ctx, const std::string &dir)
{
	int err = sync_dir(dir);
	if (err)
		return set_error(ctx, UCI_ERR_NOT_DURABLE, errno_text("written, not yet durable: sync " + dir, err));
	return UCI_OK;
}

/* Nobody wrote the file since this context read it (or last wrote it) and
 * nothing is pending for it: replaying the changes onto it would give the
 * context's own tree, which is written as it stands.  No second copy of the
 * package is built, which is most of what a commit would hold. */
int commit_own_tree(uci_context *ctx, uci_package *p, locked_file &lf, bool &renamed)
{
	std::string text;
	format_package(p, text);
	ref_plan plan = package_plan_refs(p);
	std::string dir = dir_of(p->path);
	struct stat written;
	int rc = write_replacement(ctx, p->path, dir, p->e.name, text, lf, written);
	wipe_text(text);
	if (rc != UCI_OK)
		return rc;
	renamed = true;
	package_give_refs(p, plan);
	clear_log(*p->state);
	p->state->file_st = written;
	return sync_written(ctx, dir);
}

/* Everything that can run out of memory happens before the file is
 * replaced; once it is, the context takes the new tree without fail, so
 * that its changes are never replayed a second time. */
int commit_locked(uci_context *ctx, uci_package *p, locked_file &lf, bool &renamed, const pending_take *pending)
{
	if (pending_take_empty(pending) && as_known(p, lf))
		return commit_own_tree(ctx, p, lf, renamed);
	std::string text;
	int err = fd_read_rest(lf.fd, text);
	if (err) {
		wipe_text(text);
		return set_error(ctx, UCI_ERR_IO, errno_text(p->path, err));
	}
	package_ptr fresh(package_new(ctx, p->e.name, p->path));
	int rc = parse_package(ctx, fresh.get(), text);
	wipe_text(text);
	if (rc != UCI_OK)
		return rc;
	/* the uci tool's changes were made before this context's */
	pending_take_apply(ctx, fresh.get(), pending);
	replay(ctx, fresh.get(), *p->state);
	/* the identities the sections have in the file about to be written */
	package_number_refs(fresh.get());
	std::string dir = dir_of(p->path);
	/* into the buffer the old text was read into (zeroed, and about as
	 * large as the new one), rather than into one more of that size */
	format_package(fresh.get(), text);
	struct stat written;
	rc = write_replacement(ctx, p->path, dir, p->e.name, text, lf, written);
	wipe_text(text);
	if (rc != UCI_OK)
		return rc;
	renamed = true;
	clear_log(*p->state);
	package_adopt(p, fresh.release());
	p->state->file_known = true;
	p->state->file_st = written;
	return sync_written(ctx, dir);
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
		pending_take_ptr pending = pending_take_open(ctx, p->e.name);
		if (p->state->log.empty() && pending_take_empty(pending.get()))
			return UCI_OK;
		/* Replaced by another writer after it was read: read it again
		 * and replay onto that, so that no edit finished before the
		 * rename is lost. */
		int rc = replaced_meanwhile;
		for (int tries = 0; rc == replaced_meanwhile && tries < replaced_tries; tries++) {
			locked_file lf;
			rc = open_package(ctx, p->path, lf);
			if (rc != UCI_OK)
				return rc;
			/* a file made for the lock goes again unless it was replaced */
			bool renamed = false;
			try {
				rc = commit_locked(ctx, p, lf, renamed, pending.get());
			} catch (...) {
				unlock_package(p->path, lf, renamed);
				throw;
			}
			unlock_package(p->path, lf, renamed);
			/* in the file now, so no longer pending */
			if (renamed)
				pending_take_done(pending.get());
		}
		if (rc == replaced_meanwhile)
			return set_error(ctx, UCI_ERR_IO, std::string(p->path) + ": replaced by another writer at every try");
		return rc;
	});
}
