/*
 * A private mount namespace for a test process, so that it may put its own
 * files under the absolute paths the module uses (/etc/config, /etc/init.d,
 * /usr/bin) without touching the machine: each such directory gets a
 * writable overlay whose upper half lives on a tmpfs of the test's own.
 * Needs root; every helper returns false (errno set) where that is missing.
 */
#ifndef TESTS_SUPPORT_PRIVATE_MOUNTS_H
#define TESTS_SUPPORT_PRIVATE_MOUNTS_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

/* Leaves the machine's mount namespace; nothing mounted afterwards is seen
 * outside this process and its children. */
inline bool enter_private_mount_ns()
{
	if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
		return false;
	return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

inline bool mount_tmpfs(const std::string &dir, const std::string &options)
{
	return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

/* dir stays as it was underneath; what upper holds lies over it, and writes
 * land there.  work is the overlay's own scratch directory. */
inline bool overlay_mount(const std::string &dir, const std::string &upper, const std::string &work)
{
	std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
	return mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0;
}

/* The same, with both halves made afresh as scratch/<tag>.upper and .work. */
inline bool overlay_dir(const std::string &dir, const std::string &scratch, const std::string &tag)
{
	std::string upper = scratch + "/" + tag + ".upper", work = scratch + "/" + tag + ".work";
	if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
		return false;
	return overlay_mount(dir, upper, work);
}

#endif
