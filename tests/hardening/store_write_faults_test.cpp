// Commits that the disk refuses: a full file system (a small tmpfs in a
// mount namespace of this test's own) and a failing fsync (interposed here).
// The old file must stay byte for byte, the commit must report the failure,
// and no temporary file may be left beside the package.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "private_mounts.h"
#include "store_snapshot.h"
#include "router/store/uci_store.h"

namespace {

// fsync and fdatasync calls are numbered from 1 while armed; the chosen one
// fails with EIO instead of reaching the disk.
struct fsync_seam {
	bool armed;
	int calls;
	int fail_at;
};
fsync_seam seam;

int seam_sync(long nr, int fd)
{
	if (seam.armed && ++seam.calls == seam.fail_at) {
		errno = EIO;
		return -1;
	}
	return static_cast<int>(syscall(nr, fd));
}

} // namespace

extern "C" int fsync(int fd)
{
	return seam_sync(SYS_fsync, fd);
}

extern "C" int fdatasync(int fd)
{
	return seam_sync(SYS_fdatasync, fd);
}

namespace {

const std::string old_text = "config global 'global'\n"
			     "\toption enable '0'\n"
			     "\n"
			     "config interface 'wg1'\n"
			     "\toption private_key 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk='\n"
			     "\tlist address '10.9.0.1/24'\n";

// Sets enable and a value of the given size, and commits: the result.
int commit_change(size_t value_size)
{
	uci_context *ctx = qnuci_init();
	if (!ctx)
		return -1;
	qnuci_set(ctx, "qn_s2s.global.enable", "1");
	qnuci_set(ctx, "qn_s2s.wg1.note", std::string(value_size, 'v').c_str());
	int rc = qnuci_commit(ctx, "qn_s2s");
	qnuci_free(ctx);
	return rc;
}

struct temp_dir {
	std::string path;
	temp_dir()
	{
		char tmpl[] = "/tmp/s2s-write-faults-XXXXXX";
		path = scratch_dir(tmpl);
	}
	~temp_dir()
	{
		umount2(path.c_str(), MNT_DETACH);
		remove_dir(path);
	}
};

// ---- a failing fsync ---------------------------------------------------------

TEST(StoreWriteFaults, FailingFsyncIsReportedAndLeavesNoTemporaryFile)
{
	temp_dir d;
	setenv("UCI_CONFIG_DIR", d.path.c_str(), 1);
	const std::string file = d.path + "/qn_s2s";

	// How many syncs an undisturbed commit makes, and what it leaves.
	ASSERT_TRUE(write_file(file, old_text));
	seam = fsync_seam{true, 0, 0};
	ASSERT_EQ(commit_change(16), UCI_OK);
	seam.armed = false;
	const int syncs = seam.calls;
	const std::string new_text = read_file(file);
	const std::set<std::string> entries = dir_entries(d.path);
	std::printf("store commit: %d fsync calls\n", syncs);
	ASSERT_GE(syncs, 1) << "a commit that never syncs cannot promise the old or the new file";

	for (int n = 1; n <= syncs; ++n) {
		SCOPED_TRACE("fsync " + std::to_string(n) + " of " + std::to_string(syncs) + " fails");
		ASSERT_TRUE(write_file(file, old_text));
		seam = fsync_seam{true, 0, n};
		int rc = commit_change(16);
		seam.armed = false;
		std::string now = read_file(file);
		EXPECT_NE(rc, UCI_OK) << "the failed sync was not reported";
		// Before the rename the old file must survive; a failure after it
		// (the directory's sync) can only leave the new one in place.
		EXPECT_TRUE(now == old_text || now == new_text) << now;
		if (n < syncs || syncs == 1) {
			EXPECT_EQ(now, old_text) << "a sync before the rename failed, yet the old file was replaced";
		}
		EXPECT_EQ(dir_entries(d.path), entries) << "a temporary file was left behind";
	}
}

// ---- a full file system ------------------------------------------------------

// Fills the file system holding dir until only `leave` bytes remain free.
bool fill(const std::string &dir, size_t leave)
{
	int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return false;
	static char block[4096];
	while (write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
	}
	close(fd);
	// Give back whole pages from the end of the filler until leave is free.
	struct stat st;
	stat((dir + "/filler").c_str(), &st);
	off_t keep = st.st_size - static_cast<off_t>((leave + 4095) / 4096 * 4096);
	return keep >= 0 && truncate((dir + "/filler").c_str(), keep) == 0;
}

struct enospc_case {
	const char *name;
	size_t free_bytes;  // left free before the commit
	size_t value_size;  // the new file is about this much larger
};

void PrintTo(const enospc_case &c, std::ostream *os)
{
	*os << c.name;
}

class StoreFullDisk : public ::testing::TestWithParam<enospc_case> {};

TEST_P(StoreFullDisk, CommitFailsAndOldFileStays)
{
	const enospc_case &c = GetParam();
	// A fork keeps the namespace and the tmpfs to this one case; the
	// directory they sit on is the parent's to remove.
	temp_dir d;
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (!enter_private_mount_ns())
			_exit(77);
		if (!mount_tmpfs(d.path, "size=256k,mode=0700"))
			_exit(78);
		setenv("UCI_CONFIG_DIR", d.path.c_str(), 1);
		const std::string file = d.path + "/qn_s2s";
		if (!write_file(file, old_text) || !fill(d.path, c.free_bytes))
			_exit(79);
		std::set<std::string> before = dir_entries(d.path);
		int rc = commit_change(c.value_size);
		bool intact = read_file(file) == old_text;
		bool clean = dir_entries(d.path) == before;
		std::printf("store full disk %s: commit %d, old file %s, directory %s\n", c.name, rc,
			    intact ? "intact" : "CHANGED", clean ? "clean" : "HAS STRAY FILES");
		std::fflush(stdout);
		umount2(d.path.c_str(), MNT_DETACH);
		_exit(rc != UCI_OK && intact && clean ? 0 : 1);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	ASSERT_TRUE(WIFEXITED(st)) << "the committing process died of signal " << WTERMSIG(st);
	if (WEXITSTATUS(st) == 77)
		GTEST_SKIP() << "needs root and a private mount namespace";
	ASSERT_NE(WEXITSTATUS(st), 78) << "cannot mount a tmpfs";
	ASSERT_NE(WEXITSTATUS(st), 79) << "cannot prepare the full file system";
	EXPECT_EQ(WEXITSTATUS(st), 0) << "the commit on a full disk was not refused cleanly";
}

INSTANTIATE_TEST_SUITE_P(Table, StoreFullDisk,
			 ::testing::Values(enospc_case{"nothing_free", 0, 64},
					   enospc_case{"one_page_free_three_needed", 4096, 3 * 4096},
					   enospc_case{"one_page_free_large_value", 4096, 200 * 1024}),
			 [](const ::testing::TestParamInfo<enospc_case> &i) { return std::string(i.param.name); });

} // namespace
