/*
 * Preloaded into rpc-host for the end-to-end calls: every command the module
 * would start is appended to the file named by S2S_COMMAND_LOG, one line each
 * ("system LINE", "fork_exec LINE", "popen LINE", "query LINE",
 * "switch_reset"), and none of them runs, so no call can reach this machine's
 * services.  popen hands back S2S_STATUS_TEXT as the command's output, and
 * sync() does nothing: the store syncs its own files, and a test has no
 * business flushing the whole machine.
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
	FILE *f = fopen(path, "ae");
	if (!f)
		return;
	fprintf(f, "%s%s%s\n", kind, line ? " " : "", line ? line : "");
	fclose(f);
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
	return stream ? fclose(stream) : -1;
}

int getShellCommandReturn(const char *line, char *buf, int size)
{
	record("query", line);
	if (buf && size > 0)
		buf[0] = '\0';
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
