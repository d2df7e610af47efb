// The package's commit lock against other users and stuck writers: an flock
// on the package file by anyone who can read it holds nothing up, a lock
// held too long fails the commit in bounded time, and a lock file that
// someone else could have planted is never used.  Each failing commit
// changes nothing and keeps its changes for the next one.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "store_fixture.h"

namespace {

constexpr uid_t nobody = 65534;
const char stored_text[] = "config interface 'wg1'\n\toption mtu '1420'\n";

// A process that takes an flock on path and keeps it for hold_s seconds,
// as uid when that is not ours (only root can become another user); its
// pid once it holds the lock.
pid_t hold_flock(const std::string &path, uid_t uid, int hold_s)
{
	int ready[2];
	if (pipe(ready) < 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		if (uid != geteuid() && (setgid(uid) < 0 || setuid(uid) < 0))
			_exit(2);
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (fd < 0)
			fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0 || flock(fd, LOCK_EX) < 0)
			_exit(3);
		if (write(ready[1], "x", 1) != 1)
			_exit(4);
		sleep(hold_s);
		_exit(0);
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

void stop(pid_t pid)
{
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Someone who may only read the package file (another user, when the test
// runs as root) flocks it as long as they like: a commit neither waits for
// them nor fails.
TEST_F(StoreDir, AnFlockOnThePackageFileHoldsNoCommitUp)
{
	write("p", stored_text, 0644);
	/* others may reach the files, as in a router's /etc/config */
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	pid_t holder = hold_flock(path("p"), geteuid() == 0 ? nobody : geteuid(), 10);
	ASSERT_GT(holder, 0) << "no one else could flock the package file";
	uci_context *ctx = open();
	ASSERT_EQ(qnuci_set(ctx, "p.wg1.mtu", "1280"), 0);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(qnuci_commit(ctx, "p"), 0) << uci_last_error(ctx);
	EXPECT_LT(seconds_since(start), 2.0) << "the commit waited for the other's flock";
	qnuci_free(ctx);
	stop(holder);
	EXPECT_EQ(stored("p.wg1.mtu"), "1280");
}

struct lock_case {
	const char *name;
	// Sets the directory up; a process it started goes with the case.
	std::function<pid_t(const std::string &dir)> arrange;
	int code;
	const char *says; // in the error text
};

const lock_case lock_cases[] = {
	{ "a lock held past the wait",
	  [](const std::string &dir) { return hold_flock(dir + "/.p.lock", geteuid(), 30); }, UCI_ERR_BUSY,
	  "held by another writer" },
	{ "a link planted as the lock",
	  [](const std::string &dir) {
		  return symlink((dir + "/victim").c_str(), (dir + "/.p.lock").c_str()) == 0 ? 0 : -1;
	  },
	  UCI_ERR_IO, "a link" },
	{ "a lock file others may open",
	  [](const std::string &dir) {
		  int fd = open((dir + "/.p.lock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
		  bool made = fd >= 0 && fchmod(fd, 0644) == 0;
		  if (fd >= 0)
			  close(fd);
		  return made ? 0 : -1;
	  },
	  UCI_ERR_IO, "no one else can open" },
	{ "a lock file of another user",
	  [](const std::string &dir) {
		  int fd = open((dir + "/.p.lock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
		  /* as root, the file is given away; otherwise it cannot be, and
		   * a directory of someone else's stands in (next case) */
		  bool made = fd >= 0 && (geteuid() != 0 || fchown(fd, nobody, nobody) == 0);
		  if (fd >= 0)
			  close(fd);
		  return made && geteuid() == 0 ? 0 : -2;
	  },
	  UCI_ERR_IO, "no one else can open" },
	{ "a directory others may write to",
	  [](const std::string &dir) { return chmod(dir.c_str(), 0777) == 0 ? 0 : -1; }, UCI_ERR_IO,
	  "no one else may write" },
};

// Each commit fails with its code and text, leaves the file and the planted
// target as they were, and leaves its change pending: once the lock is
// sound again the same handle commits it.
TEST_F(StoreDir, AnUnsoundOrHeldLockFailsTheCommitAndChangesNothing)
{
	for (const lock_case &c : lock_cases) {
		SCOPED_TRACE(c.name);
		write("p", stored_text, 0600);
		write("victim", "not ours\n", 0600);
		uci_context *ctx = open();
		ASSERT_EQ(qnuci_set(ctx, "p.wg1.mtu", "1280"), 0);
		pid_t holder = c.arrange(dir);
		if (holder == -2) {
			qnuci_free(ctx);
			continue;
		}
		ASSERT_GE(holder, 0) << "could not set the case up";
		auto start = std::chrono::steady_clock::now();
		/* the store's own code, which qnuci_commit turns into -1 */
		EXPECT_EQ(uci_commit(ctx, uci_to_package(ctx->root.next)), c.code);
		EXPECT_NE(std::string(uci_last_error(ctx)).find(c.says), std::string::npos) << uci_last_error(ctx);
		EXPECT_LT(seconds_since(start), 8.0) << "the wait was not bounded";
		EXPECT_EQ(read("p"), stored_text);
		EXPECT_EQ(read("victim"), "not ours\n");

		stop(holder);
		chmod(dir.c_str(), 0700);
		unlink(path(".p.lock").c_str());
		EXPECT_EQ(qnuci_commit(ctx, "p"), 0) << uci_last_error(ctx);
		qnuci_free(ctx);
		EXPECT_EQ(stored("p.wg1.mtu"), "1280");
		unlink(path("victim").c_str());
	}
}

} // namespace
