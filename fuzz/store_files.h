/*
 * The files of the store for the fuzz targets that run on it: a directory
 * of their own for the package files, and whole files written and read back
 * through the store's own descriptor helpers.
 */
#ifndef S2S_FUZZ_STORE_FILES_H
#define S2S_FUZZ_STORE_FILES_H

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fd_io.h"

/* Appends the file's text to text; false when it cannot be opened or read. */
inline bool read_text(const std::string &path, std::string &text)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	const int err = fd_read_rest(fd, text);
	close(fd);
	return err == 0;
}

/* Makes the file hold exactly text (mode 0600 when new); false on failure. */
inline bool write_text(const std::string &path, const std::string &text)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	const int err = fd_write_all(fd, text);
	close(fd);
	return err == 0;
}

/* A new directory named from prefix, on tmpfs when there is one (every
 * commit syncs its file), set as UCI_CONFIG_DIR and removed with the files
 * in it when the program exits.  Aborts when it cannot be made. */
inline const std::string &make_store_dir(const char *prefix)
{
	static std::string dir;
	const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
	std::string tmpl = std::string(base) + "/" + prefix + "-XXXXXX";
	if (!mkdtemp(tmpl.data()))
		abort();
	dir = tmpl;
	setenv("UCI_CONFIG_DIR", dir.c_str(), 1);
	atexit([] {
		if (DIR *d = opendir(dir.c_str())) {
			int err;
			while (struct dirent *e = dir_next(d, &err))
				if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
					unlink((dir + "/" + e->d_name).c_str());
			closedir(d);
			if (err)
				abort();
		}
		rmdir(dir.c_str());
	});
	return dir;
}

#endif
