#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "qn_utils.h"
#include "run_program.h"

namespace {

/* Polls for a condition the started command brings about; the bound only
 * keeps a broken build from hanging, it asserts nothing about speed. */
template <typename F> bool eventually(F cond)
{
	// 2000 rounds of 5 ms give up after roughly ten seconds.
	for (int i = 0; i < 2000; i++) {
		if (cond())
			return true;
		struct timespec ts = { 0, 5 * 1000 * 1000 };
		nanosleep(&ts, nullptr);
	}
	return false;
}

// Gives the text after the colon, leading tab included, or an empty string when the process or
// field is gone.
std::string status_field(pid_t pid, const char *name)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(in, line)) {
		if (line.rfind(name, 0) == 0)
			return line.substr(line.find(':') + 1);
	}
	return "";
}

struct Exec : ::testing::Test {
	std::string dir;
	// Stays 0 until a pid is read; kill with 0 would hit the test's own process group.
	pid_t started = 0;

	void SetUp() override
	{
		char tmpl[] = "/tmp/qn_utils_exec.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override
	{
		if (started > 0)
			kill(started, SIGKILL);
		std::filesystem::remove_all(dir);
	}
};

TEST_F(Exec, ForkExecDetachesWithNothingInherited)
{
	/* What a daemon typically holds when it calls: a stray descriptor,
	 * SIGPIPE ignored, a blocked signal. None of it may reach the command. */
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	struct sigaction ign = {}, old_pipe;
	ign.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ign, &old_pipe);
	sigset_t usr1, old_mask;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigprocmask(SIG_BLOCK, &usr1, &old_mask);

	std::string pidfile = dir + "/pid";
	std::string line = "echo $$ > " + pidfile + "; exec sleep 1000";
	int rc = fork_exec(line.c_str());
	sigset_t after;
	sigprocmask(SIG_SETMASK, nullptr, &after);
	EXPECT_TRUE(sigismember(&after, SIGUSR1));
	EXPECT_FALSE(sigismember(&after, SIGTERM)) << "the caller's mask was not given back";

	sigprocmask(SIG_SETMASK, &old_mask, nullptr);
	sigaction(SIGPIPE, &old_pipe, nullptr);
	close(pipefd[0]);
	close(pipefd[1]);
	ASSERT_EQ(rc, 0);

	/* No child of ours is left at all, zombie or running. */
	int st;
	EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);

	ASSERT_TRUE(eventually([&] { return !read_file(pidfile).empty(); }));
	started = atoi(read_file(pidfile).c_str());
	ASSERT_GT(started, 0);
	std::string proc = "/proc/" + std::to_string(started);
	ASSERT_TRUE(eventually([&] { return read_file(proc + "/comm") == "sleep\n"; }));

	std::set<std::string> fds;
	DIR *d = opendir((proc + "/fd").c_str());
	ASSERT_NE(d, nullptr);
	errno = 0;
	for (struct dirent *e; (e = readdir(d)); errno = 0) {
		if (e->d_name[0] == '.')
			continue;
		fds.insert(e->d_name);
		char target[256] = {};
		std::string link = proc + "/fd/" + e->d_name;
		ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
		EXPECT_STREQ(target, "/dev/null") << "fd " << e->d_name;
	}
	EXPECT_EQ(errno, 0) << "reading " << proc << "/fd";
	closedir(d);
	EXPECT_EQ(fds, (std::set<std::string>{ "0", "1", "2" }));

	EXPECT_NE(getsid(started), getsid(0));
	EXPECT_NE(atoi(status_field(started, "PPid:").c_str()), getpid());
	/* The kernel prints a signal mask as one hex digit per four signals,
	 * the last one rounded up: 64 signals on most CPUs, 127 on MIPS. */
	const std::string no_signals = "\t" + std::string((SIGRTMAX + 3) / 4, '0');
	EXPECT_EQ(status_field(started, "SigIgn:"), no_signals);
	EXPECT_EQ(status_field(started, "SigBlk:"), no_signals);
}

TEST_F(Exec, NullArgumentsAreRefused)
{
	EXPECT_EQ(fork_exec(nullptr), -EINVAL);
	char buf[4] = { 'x', 'x', 'x', 'x' };
	EXPECT_EQ(getShellCommandReturn(nullptr, buf, sizeof buf), -EINVAL);
	EXPECT_EQ(getShellCommandReturn("true", nullptr, 4), -EINVAL);
	EXPECT_EQ(getShellCommandReturn("true", buf, 0), -EINVAL);
	EXPECT_EQ(buf[0], 'x');
}

struct capture_case {
	const char *cmd;
	int size;
	std::string out;
	// For a killed shell, 128 plus the signal number: 128 + 9 = 137.
	int status;
};

TEST_F(Exec, ShellCommandOutputIsCutAndTerminated)
{
	const capture_case cases[] = {
		{ "printf hello", 128, "hello", 0 },
		{ "printf hello", 6, "hello", 0 },
		{ "printf hello", 5, "hell", 0 },
		{ "printf hello", 1, "", 0 },
		{ "true", 128, "", 0 },
		{ "printf 'a b\\n'; exit 3", 128, "a b\n", 3 },
		{ "echo gone >&2; kill -9 $$", 128, "", 137 },
		/* Far more than a pipe holds: tr only exits 0 if every write
		 * landed, so the rest was read, not cut off with SIGPIPE. */
		{ "head -c 1000000 /dev/zero | tr '\\0' x", 128, std::string(127, 'x'), 0 },
	};
	for (const capture_case &c : cases) {
		SCOPED_TRACE(std::string(c.cmd) + " / " + std::to_string(c.size));
		// Eight guard bytes follow the size the helper is told.
		std::string buf(c.size + 8, '\xaa');
		int rc = getShellCommandReturn(c.cmd, buf.data(), c.size);
		EXPECT_EQ(rc, c.status);
		EXPECT_EQ(std::string(buf.c_str()), c.out);
		EXPECT_EQ(buf.substr(c.size), std::string(8, '\xaa')) << "wrote past size";
	}
}

TEST_F(Exec, SwitchResetRunsSwconfigAndWaits)
{
	std::string fake = dir + "/swconfig";
	{
		// The inner scope closes the script before it is run.
		std::ofstream out(fake);
		// args appears only after the sleep, so finding it right after the call proves the wait.
		out << "#!/bin/sh\nsleep 0.1\necho \"$@\" > " << dir << "/args\nexit 4\n";
	}
	ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
	const char *old = getenv("PATH");
	std::string saved = old ? old : "";
	setenv("PATH", (dir + ":" + saved).c_str(), 1);
	int rc = platform_reset_ethernet_switch();
	std::string args = read_file(dir + "/args");

	// Now PATH names only the directory the fake is removed from, so no swconfig can be found.
	setenv("PATH", dir.c_str(), 1);
	unlink(fake.c_str());
	int missing = platform_reset_ethernet_switch();
	setenv("PATH", saved.c_str(), 1);

	EXPECT_EQ(rc, 4);
	EXPECT_EQ(args, "dev switch0 set reset\n");
	EXPECT_EQ(missing, -ENOENT);
}

} // namespace
