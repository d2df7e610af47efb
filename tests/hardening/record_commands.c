/*
 * Preloaded into rpc-host by the hostile-request test: every command the
 * module would start is written to the file named by S2S_COMMAND_LOG, one
 * line per command ("system\t<line>", "popen\t<line>", "fork_exec\t<line>",
 * "switch_reset"), and none of them runs.  system() then reports success,
 * popen() hands back an empty stream, and sync() does nothing, so a request
 * can neither reach the machine's shell nor wait on its disks.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void record(const char *kind, const char *line)
{
	const char *path = getenv("S2S_COMMAND_LOG");
	if (!path)
		return;
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	/* One write per record, so records of concurrent writers stay whole. */
	char buf[8192];
	int n = snprintf(buf, sizeof buf, "%s%s%s\n", kind, line ? "\t" : "", line ? line : "");
	if (n > (int)sizeof buf - 1)
		n = (int)sizeof buf - 1;
	if (n > 0 && write(fd, buf, (size_t)n) < 0) {
		/* nothing more to do: the test sees the record missing */
	}
	close(fd);
}

int system(const char *line)
{
	record("system", line ? line : "(null)");
	return 0;
}

FILE *popen(const char *line, const char *mode)
{
	(void)mode;
	record("popen", line ? line : "(null)");
	return fopen("/dev/null", "re");
}

int pclose(FILE *stream)
{
	return stream ? (fclose(stream), 0) : -1;
}

int fork_exec(const char *line)
{
	record("fork_exec", line ? line : "(null)");
	return 0;
}

int platform_reset_ethernet_switch(void)
{
	record("switch_reset", NULL);
	return 0;
}

void sync(void)
{
}
