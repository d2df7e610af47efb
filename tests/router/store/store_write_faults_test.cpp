/*
 * Commits that the disk refuses: a full file system (a small tmpfs in a
 * mount namespace of this test's own) and a failing fsync (interposed here).
 * The old file must stay byte for byte, the commit must report the failure,
 * and no temporary file may be left beside the package.
 */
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
#include <vector>

#include "private_mounts.h"
#include "store_snapshot.h"
#include "uci_store.h"

namespace {

/* fsync and fdatasync calls are numbered from 1 while armed; the chosen one
 * fails with EIO instead of reaching the disk.  Each call is noted with what
 * it was for (the path behind the descriptor) and whether the package file
 * still held its old text at that moment, i.e. whether the rename had come. */
struct sync_call {
	std::string target;
	bool before_rename;
};

struct fsync_seam {
	bool armed;
	int fail_at;
	std::string package; /* the file whose replacement is watched */
	std::vector<sync_call> calls;
};
fsync_seam seam;

std::string fd_target(int fd)
{
	char link[64], target[4096];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, target, sizeof target - 1);
	return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

const std::string &old_text_of_package();

int seam_sync(long nr, int fd)
{
	if (seam.armed) {
		seam.calls.push_back({fd_target(fd), read_file(seam.package) == old_text_of_package()});
		if (static_cast<int>(seam.calls.size()) == seam.fail_at) {
			errno = EIO;
			return -1;
		}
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

const std::string &old_text_of_package()
{
	return old_text;
}

/* Sets enable and a value of the given size, and commits: the result. */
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

/* ---- a failing fsync --------------------------------------------------------- */

TEST(StoreWriteFaults, FailingFsyncIsReportedAndLeavesNoTemporaryFile)
{
	temp_dir d;
	setenv("UCI_CONFIG_DIR", d.path.c_str(), 1);
	const std::string file = d.path + "/qn_s2s";

	/* An undisturbed commit syncs the new file before it is renamed into
	 * place, and the directory after: without that last sync a power cut
	 * may undo the rename and bring the old keys back. */
	ASSERT_TRUE(write_file(file, old_text));
	seam = fsync_seam{true, 0, file, {}};
	ASSERT_EQ(commit_change(16), UCI_OK);
	seam.armed = false;
	const std::vector<sync_call> calls = seam.calls;
	const std::string new_text = read_file(file);
	const std::set<std::string> entries = dir_entries(d.path);
	ASSERT_EQ(calls.size(), 2u) << "a commit syncs its new file and then its directory";
	EXPECT_EQ(calls[0].target.rfind(d.path + "/.qn_s2s.new-", 0), 0u) << calls[0].target;
	EXPECT_TRUE(calls[0].before_rename) << "the new file was synced only after it replaced the old";
	EXPECT_EQ(calls[1].target, d.path);
	EXPECT_FALSE(calls[1].before_rename) << "the directory was synced before the rename it must keep";

	/* A failed sync of the new file leaves the old file and reports an
	 * error; a failed sync of the directory leaves the new file in place,
	 * which is stored: 0, as the router's library could answer, and the
	 * caller's own sync of the file systems follows. */
	for (int n = 1; n <= 2; ++n) {
		SCOPED_TRACE("fsync " + std::to_string(n) + " fails");
		ASSERT_TRUE(write_file(file, old_text));
		seam = fsync_seam{true, n, file, {}};
		int rc = commit_change(16);
		seam.armed = false;
		const bool of_directory = n == 2;
		EXPECT_EQ(rc, of_directory ? 0 : -1) << "qnuci_commit: 0 written, -1 not written";
		EXPECT_EQ(read_file(file), of_directory ? new_text : old_text);
		EXPECT_EQ(dir_entries(d.path), entries) << "a temporary file was left behind";
	}
}

/* ---- a full file system ------------------------------------------------------ */

/* Fills the file system holding dir until only `leave` bytes remain free. */
bool fill(const std::string &dir, size_t leave)
{
	int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return false;
	static char block[4096];
	while (write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
	}
	close(fd);
	/* Give back whole pages from the end of the filler until leave is free. */
	struct stat st;
	stat((dir + "/filler").c_str(), &st);
	off_t keep = st.st_size - static_cast<off_t>((leave + 4095) / 4096 * 4096);
	return keep >= 0 && truncate((dir + "/filler").c_str(), keep) == 0;
}

struct enospc_case {
	const char *name;
	size_t free_bytes;  /* left free before the commit */
	size_t value_size;  /* the new file is about this much larger */
};

void PrintTo(const enospc_case &c, std::ostream *os)
{
	*os << c.name;
}

class StoreFullDisk : public ::testing::TestWithParam<enospc_case> {};

TEST_P(StoreFullDisk, CommitFailsAndOldFileStays)
{
	const enospc_case &c = GetParam();
	/* A fork keeps the namespace and the tmpfs to this one case; the
	 * directory they sit on is the parent's to remove. */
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
