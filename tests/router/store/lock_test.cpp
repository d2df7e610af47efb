/*
 * The package's lock is the package file's own flock, as the router's
 * library takes it: a commit waits for anyone who holds the file locked, a
 * load waits only for an exclusive holder, and whatever waited goes on
 * with nothing lost once the holder lets go.
 */
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include "store_fixture.h"

namespace {

const char stored_text[] = "config interface 'wg1'\n\toption mtu '1420'\n";

/* A process that takes an flock (how) on path and keeps it until it is
 * killed; its pid once it holds the lock. */
pid_t hold_flock(const std::string &path, int how)
{
	int ready[2];
	if (pipe(ready) < 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0 || flock(fd, how) < 0 || write(ready[1], "x", 1) != 1)
			_exit(3);
		for (;;)
			pause();
	}
	close(ready[1]);
	char c;
	bool held = pid > 0 && read(ready[0], &c, 1) == 1;
	close(ready[0]);
	if (pid > 0 && !held) {
		waitpid(pid, nullptr, 0);
		return -1;
	}
	return pid;
}

/* 0 when the child ran to a good end, -1 while it still runs, else 1. */
int finished(pid_t pid, bool wait)
{
	int status = 0;
	pid_t r = waitpid(pid, &status, wait ? 0 : WNOHANG);
	if (r == 0)
		return -1;
	return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

struct lock_case {
	const char *name;
	int holder;  /* LOCK_SH or LOCK_EX, taken on the package file */
	bool commit; /* a commit of a change, else a load */
	bool held;   /* whether the holder keeps the call waiting */
};

const lock_case lock_cases[] = {
	{ "an exclusive flock holds a commit", LOCK_EX, true, true },
	{ "a shared flock holds a commit", LOCK_SH, true, true },
	{ "an exclusive flock holds a load", LOCK_EX, false, true },
	{ "a shared flock holds no load", LOCK_SH, false, false },
};

/* The call runs in a child of its own, so that the test can see it wait.
 * A held call is still waiting well after it began, and ends, with its
 * change stored, once the holder is gone; one not held ends at once. */
TEST_F(StoreDir, TheLockIsThePackageFilesFlock)
{
	for (const lock_case &c : lock_cases) {
		SCOPED_TRACE(c.name);
		write("p", stored_text, 0644);
		pid_t holder = hold_flock(path("p"), c.holder);
		ASSERT_GT(holder, 0) << "could not flock the package file";
		pid_t caller = fork();
		if (caller == 0) {
			uci_context *ctx = open();
			uci_package *p = nullptr;
			bool ok = uci_load(ctx, "p", &p) == UCI_OK;
			if (c.commit)
				ok = ok && qnuci_set(ctx, "p.wg1.mtu", "1280") == 0 && qnuci_commit(ctx, "p") == 0;
			_exit(ok ? 0 : 1);
		}
		ASSERT_GT(caller, 0);
		usleep(500 * 1000);
		int early = finished(caller, false);
		kill(holder, SIGKILL);
		waitpid(holder, nullptr, 0);
		int late = early < 0 ? finished(caller, true) : early;
		EXPECT_EQ(early, c.held ? -1 : 0) << "the call did not wait as the router's library does";
		EXPECT_EQ(late, 0);
		EXPECT_EQ(stored("p.wg1.mtu"), c.commit ? "1280" : "1420");
	}
}

} // namespace
