/*
 * What the router tool tests share: running a program as a script or the
 * daemon would (its words, a few variables added to the environment, text
 * on its standard input, its two outputs kept apart), showing its words in
 * a trace, and reading a file back whole.
 */
#ifndef TESTS_SUPPORT_RUN_PROGRAM_H
#define TESTS_SUPPORT_RUN_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "file_text.h"

struct run_result {
	int status = -1; /* exit status, or -1 when it did not exit normally */
	std::string out, err;
	bool eof_in_time = true; /* both outputs closed within the time limit */
};

/* A command's words as a failure's trace shows them: "[word] [word] ". */
inline std::string argv_text(const std::vector<std::string> &argv)
{
	std::string text;
	for (const std::string &a : argv)
		text += "[" + a + "] ";
	return text;
}

/* Reads both pipes until both are closed or the time is up. */
inline void drain_outputs(int out_fd, int err_fd, run_result *r, int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	pollfd p[2] = { { out_fd, POLLIN, 0 }, { err_fd, POLLIN, 0 } };
	std::string *dest[2] = { &r->out, &r->err };
	int open_fds = 2;
	while (open_fds > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										 std::chrono::steady_clock::now());
		if (left.count() <= 0) {
			r->eof_in_time = false;
			return;
		}
		if (poll(p, 2, static_cast<int>(left.count())) < 0)
			continue;
		for (int i = 0; i < 2; ++i) {
			if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			ssize_t n = read(p[i].fd, buf, sizeof buf);
			if (n > 0) {
				dest[i]->append(buf, static_cast<size_t>(n));
			} else {
				p[i].fd = -1;
				--open_fds;
			}
		}
	}
}

/* Runs argv (argv[0] the program's path) with each "NAME=value" of env
 * added to this process's environment and input on its standard input.
 * status is 127 when the program could not be started. */
inline run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
			      const std::string &input = "", int timeout_ms = 10000)
{
	run_result r;
	int in = memfd_create("stdin", MFD_CLOEXEC);
	int out[2], err[2];
	if (in < 0 || write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
	    lseek(in, 0, SEEK_SET) != 0 || pipe2(out, O_CLOEXEC) != 0) {
		close(in);
		return r;
	}
	if (pipe2(err, O_CLOEXEC) != 0) {
		close(in);
		close(out[0]);
		close(out[1]);
		return r;
	}
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		for (const std::string &e : env)
			putenv(const_cast<char *>(e.c_str()));
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	close(in);
	close(out[1]);
	close(err[1]);
	if (pid > 0)
		drain_outputs(out[0], err[0], &r, timeout_ms);
	close(out[0]);
	close(err[0]);
	int st = 0;
	if (pid > 0 && waitpid(pid, &st, 0) == pid)
		r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

#endif
