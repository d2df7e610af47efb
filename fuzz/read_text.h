/*
 * A whole file read back into a string, for the fuzz targets that compare
 * what the store wrote: the store's own read-to-end on a descriptor.
 */
#ifndef S2S_FUZZ_READ_TEXT_H
#define S2S_FUZZ_READ_TEXT_H

#include <fcntl.h>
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

#endif
