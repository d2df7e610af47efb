/* Starting shell commands: detached, captured, or waited for. */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qn_internal.h"

extern "C" char **environ;

namespace {

/* A wait status as a shell reports it. */
int exit_status(int status)
{
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return status;
}

int wait_child(pid_t pid, int *status)
{
	while (waitpid(pid, status, 0) < 0) {
		if (errno != EINTR)
			return -errno;
	}
	return 0;
}

/*
 * Everything below runs between fork and exec, possibly in a copy of a
 * threaded daemon, so it sticks to async-signal-safe calls: no malloc, no
 * stdio, no opendir.
 */

/* A daemon commonly ignores SIGPIPE or SIGCHLD and may block signals; exec
 * keeps both, and a shell that ignores SIGPIPE or cannot reap its own
 * children misbehaves in ways that are hard to trace back here. */
void reset_signals(void)
{
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	for (int sig = 1; sig < NSIG; sig++)
		sigaction(sig, &dfl, nullptr);	/* KILL, STOP and libc's own refuse; harmless */
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

/* The started command must not hold the daemon's sockets, its store locks or
 * its pipes open for as long as it runs. */
void close_from(int lowfd)
{
#ifdef SYS_close_range
	if (syscall(SYS_close_range, lowfd, ~0U, 0) == 0)
		return;
#endif
	/* Kernels before 5.9: close by number up to the descriptor limit. */
	struct rlimit rl;
	long top = 1024;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
		top = (long)rl.rlim_cur;
	if (top > 1L << 20)
		top = 1L << 20;
	for (long fd = lowfd; fd < top; fd++)
		close((int)fd);
}

void stdio_to_null(void)
{
	int null = open("/dev/null", O_RDWR);
	if (null < 0) {
		/* Better no standard descriptors than the daemon's own. */
		close(0);
		close(1);
		close(2);
		return;
	}
	for (int fd = 0; fd <= 2; fd++) {
		if (null != fd)
			dup2(null, fd);
	}
	if (null > 2)
		close(null);
}

[[noreturn]] void exec_shell(const char *cmdline)
{
	stdio_to_null();
	close_from(3);
	reset_signals();
	char *const argv[] = { const_cast<char *>("sh"), const_cast<char *>("-c"),
			       const_cast<char *>(cmdline), nullptr };
	execve("/bin/sh", argv, environ);
	_exit(127);
}

/* The middle process: leave the caller's session so that no terminal or
 * process-group signal of the daemon reaches the command, then fork once more
 * and exit, so the command is adopted by init and never becomes our zombie. */
[[noreturn]] void detach_and_exec(const char *cmdline)
{
	if (setsid() < 0)
		_exit(errno & 0xff);
	pid_t pid = fork();
	if (pid < 0)
		_exit(errno & 0xff);
	if (pid == 0)
		exec_shell(cmdline);
	_exit(0);
}

/* Reads fd to its end, keeping the first cap bytes in buf: a command whose
 * output does not fit must not be left blocked on a full pipe. */
size_t drain_into(int fd, char *buf, size_t cap)
{
	size_t kept = 0;
	char scratch[512];
	for (;;) {
		bool keep = kept < cap;
		char *dst = keep ? buf + kept : scratch;
		size_t room = keep ? cap - kept : sizeof scratch;
		ssize_t n = read(fd, dst, room);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return kept;
		if (keep)
			kept += (size_t)n;
	}
}

} // namespace

QN_API int fork_exec(const char *cmdline)
{
	if (!cmdline)
		return qn_fail(EINVAL);
	/* Until the command's own dispositions are in place, a signal would run
	 * one of the daemon's handlers in a copy of the daemon. */
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	pid_t pid = fork();
	if (pid == 0)
		detach_and_exec(cmdline);
	int fork_err = errno;
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (pid < 0)
		return qn_fail(fork_err);

	/* Only the middle process is waited for; it exits at once. */
	int status = 0;
	int rc = wait_child(pid, &status);
	if (rc == -ECHILD)
		return 0;	/* the caller ignores SIGCHLD: the kernel reaped it */
	if (rc < 0)
		return qn_fail(-rc);
	if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
		return qn_fail(WEXITSTATUS(status));
	return 0;
}

QN_API int getShellCommandReturn(const char *cmd, char *buf, int size)
{
	if (!cmd || !buf || size < 1)
		return qn_fail(EINVAL);
	buf[0] = '\0';
	/* "e": the pipe's read end must not leak into commands started meanwhile. */
	FILE *fp = popen(cmd, "re");
	if (!fp)
		return qn_fail(errno ? errno : ENOMEM);
	size_t kept = drain_into(fileno(fp), buf, (size_t)size - 1);
	buf[kept] = '\0';
	int status = pclose(fp);
	if (status < 0)
		return qn_fail(errno);
	return exit_status(status);
}

QN_API int platform_reset_ethernet_switch(void)
{
	char *const argv[] = { const_cast<char *>("swconfig"), const_cast<char *>("dev"),
			       const_cast<char *>("switch0"), const_cast<char *>("set"),
			       const_cast<char *>("reset"), nullptr };
	posix_spawnattr_t attr;
	int err = posix_spawnattr_init(&attr);
	if (err)
		return qn_fail(err);
	sigset_t all, none;
	sigfillset(&all);
	sigemptyset(&none);
	posix_spawnattr_setsigdefault(&attr, &all);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

	pid_t pid;
	err = posix_spawnp(&pid, "swconfig", nullptr, &attr, argv, environ);
	posix_spawnattr_destroy(&attr);
	if (err)
		return qn_fail(err);
	int status = 0;
	int rc = wait_child(pid, &status);
	if (rc < 0)
		return qn_fail(-rc);
	return exit_status(status);
}
