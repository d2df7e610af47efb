/*
 * Stands in for every command the module starts, and records it.  Preloaded
 * into rpc-host (or linked into a test program, whose own definitions come
 * before libc's and libqn-utils'), it appends each command to the file named
 * by S2S_COMMAND_LOG, one line each: "system\tLINE", "fork_exec\tLINE",
 * "popen\tLINE", "switch_reset".  None of them runs, so no call can reach this
 * machine's services.  system() and fork_exec() report success; popen() hands
 * back S2S_STATUS_TEXT as the command's output (empty when unset), which is
 * also what libqn-utils' getShellCommandReturn reads through it; sync() does
 * nothing: the store syncs its own files, and a test has no business flushing
 * the whole machine.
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

int fork_exec(const char *line)
{
	record("fork_exec", line ? line : "(null)");
	return 0;
}

FILE *popen(const char *line, const char *mode)
{
	record("popen", line ? line : "(null)");
	const char *text = getenv("S2S_STATUS_TEXT");
	if (!text || !*text)
		return fopen("/dev/null", mode);
	return fmemopen((void *)text, strlen(text), mode);
}

int pclose(FILE *stream)
{
	return stream ? (fclose(stream), 0) : -1;
}

int platform_reset_ethernet_switch(void)
{
	record("switch_reset", NULL);
	return 0;
}

void sync(void)
{
}
