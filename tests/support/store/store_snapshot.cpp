#include "store_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd_io.h"
#include "private_mounts.h"

bool write_file(const std::string &path, const std::string &data, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0)
		return false;
	bool ok = fd_write_all(fd, data) == 0;
	return close(fd) == 0 && ok;
}

std::set<std::string> dir_entries(const std::string &dir)
{
	std::set<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		int err;
		while (dirent *e = dir_next(d, &err)) {
			if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
				names.insert(e->d_name);
		}
		closedir(d);
		/* no file can have this name, so a listing cut short never
		 * compares equal to a whole one */
		if (err)
			names.insert(std::string("/unreadable: ") + std::strerror(err));
	}
	return names;
}

void clear_dir(const std::string &dir)
{
	for (const std::string &name : dir_entries(dir))
		unlink((dir + "/" + name).c_str());
}

void remove_dir(const std::string &dir)
{
	clear_dir(dir);
	rmdir(dir.c_str());
}

std::string scratch_dir(char *tmpl)
{
	if (!mkdtemp(tmpl)) {
		std::perror("mkdtemp");
		std::abort();
	}
	return tmpl;
}

bool lay_store(const std::string &dir, const store_texts &files)
{
	clear_dir(dir);
	bool ok = true;
	for (const auto &[name, text] : files)
		ok = write_file(dir + "/" + name, text) && ok;
	return ok;
}

store_texts store_files(const std::string &dir)
{
	store_texts files;
	for (const std::string &name : dir_entries(dir))
		files[name] = read_file(dir + "/" + name);
	return files;
}

store_texts named_files(const std::string &dir, const store_texts &names)
{
	store_texts files;
	for (const auto &entry : names)
		files[entry.first] = read_file(dir + "/" + entry.first);
	return files;
}

bool lay_router_dirs(const std::string &scratch, const std::string &tmpfs_options)
{
	if (!mount_tmpfs(scratch, tmpfs_options) || !overlay_dir("/etc", scratch, "etc") ||
	    !overlay_dir("/usr/bin", scratch, "usrbin"))
		return false;
	mkdir(router_config_dir.c_str(), 0755);
	mkdir("/etc/init.d", 0755);
	return write_file("/etc/init.d/qn_s2s", "#!/bin/sh\nexit 0\n", 0755) &&
	       write_file("/usr/bin/echo_server", "#!/bin/sh\nexit 0\n", 0755);
}

std::string enter_router_sandbox(const std::string &tmpl, const std::string &tmpfs_options,
				 std::string &scratch)
{
	std::string name = tmpl;
	if (!mkdtemp(name.data()))
		return "mkdtemp failed";
	scratch = name;
	unsetenv("UCI_CONFIG_DIR");
	if (!enter_private_mount_ns())
		return no_namespace + std::strerror(errno);
	if (!lay_router_dirs(scratch, tmpfs_options))
		return std::string("cannot lay the overlays: ") + std::strerror(errno);
	return "";
}

void drop_router_dirs(const std::string &scratch)
{
	umount2("/usr/bin", MNT_DETACH);
	umount2("/etc", MNT_DETACH);
	umount2(scratch.c_str(), MNT_DETACH);
	rmdir(scratch.c_str());
}
