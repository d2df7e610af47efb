/*
 * What the fault tests read about a running process: its resident memory
 * and its open descriptors, both from /proc.
 */
#ifndef TESTS_SUPPORT_PROC_PROBE_H
#define TESTS_SUPPORT_PROC_PROBE_H

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

/* VmRSS of pid in KiB, or -1 when the process is gone. */
inline long proc_rss_kib(pid_t pid)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
	FILE *f = std::fopen(path, "r");
	if (!f)
		return -1;
	char line[256];
	long kib = -1;
	while (std::fgets(line, sizeof line, f)) {
		if (std::strncmp(line, "VmRSS:", 6) == 0) {
			kib = std::strtol(line + 6, nullptr, 10);
			break;
		}
	}
	std::fclose(f);
	return kib;
}

/* Number of open descriptors of pid, or -1 when the process is gone. */
inline int proc_fd_count(pid_t pid)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
	DIR *d = opendir(path);
	if (!d)
		return -1;
	int n = 0;
	errno = 0;
	for (dirent *e; (e = readdir(d)); errno = 0) {
		if (e->d_name[0] != '.')
			++n;
	}
	if (errno)
		n = -1;
	closedir(d);
	return n;
}

#endif
