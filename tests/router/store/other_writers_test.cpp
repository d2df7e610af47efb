// The store against writers that do not take its lock: an editor that
// writes a new file and renames it over the package, or one that writes
// the file in place.  The editor here acts at the worst moment, while the
// commit syncs its new file (fsync is interposed), after the commit read the
// package and before it renames its own file into place.  Its edit finished
// first, so it must be in the file the commit leaves, also where the file
// system cannot exchange two names at once (renameat2 is interposed too).
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "store_fixture.h"

namespace {

std::function<void()> during_sync;     // run once, at the next fsync
std::function<void()> after_exchange;  // run once, after the next exchange of names
bool no_exchange;                      // renameat2 refuses RENAME_EXCHANGE

} // namespace

extern "C" int renameat2(int olddir, const char *oldpath, int newdir, const char *newpath, unsigned flags)
{
	if (no_exchange && (flags & RENAME_EXCHANGE)) {
		errno = EINVAL;
		return -1;
	}
	int rc = static_cast<int>(syscall(SYS_renameat2, olddir, oldpath, newdir, newpath, flags));
	if (rc == 0 && (flags & RENAME_EXCHANGE) && after_exchange) {
		std::function<void()> then = std::move(after_exchange);
		after_exchange = nullptr;
		then();
	}
	return rc;
}

extern "C" int fsync(int fd)
{
	if (during_sync) {
		std::function<void()> edit = std::move(during_sync);
		during_sync = nullptr;
		edit();
	}
	return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

const char stored_text[] = "config interface 'wg1'\n\toption mtu '1420'\n";

class OtherWriters : public StoreDir {
protected:
	void TearDown() override
	{
		during_sync = nullptr;
		after_exchange = nullptr;
		no_exchange = false;
		StoreDir::TearDown();
	}
	// The stored text with a section added, the way a person edits it.
	std::string edited() const { return read("qn_s2s") + "\nconfig peer 'edited'\n\toption id 'E'\n"; }
};

TEST_F(OtherWriters, AnEditFinishedBeforeTheCommitsRenameIsKept)
{
	struct {
		const char *name;
		bool renamed_over; // else written in place
		bool exchange;     // the file system exchanges names
	} cases[] = {
		{ "new file renamed over the package", true, true },
		{ "package written in place", false, true },
		{ "renamed over, no exchange of names", true, false },
		{ "written in place, no exchange of names", false, false },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		write("qn_s2s", stored_text);
		uci_context *ctx = open();
		ASSERT_EQ(qnuci_set(ctx, "qn_s2s.wg1.mtu", "1280"), 0);
		no_exchange = !c.exchange;
		during_sync = [&] {
			std::string text = edited();
			write(c.renamed_over ? ".qn_s2s.editor" : "qn_s2s", text);
			if (c.renamed_over)
				rename(path(".qn_s2s.editor").c_str(), path("qn_s2s").c_str());
		};
		EXPECT_EQ(qnuci_commit(ctx, "qn_s2s"), 0) << uci_last_error(ctx);
		qnuci_free(ctx);
		EXPECT_FALSE(during_sync) << "the commit synced nothing";
		EXPECT_EQ(read("qn_s2s"), "\nconfig interface 'wg1'\n\toption mtu '1280'\n\n"
					  "config peer 'edited'\n\toption id 'E'\n\n");
		// and no temporary file is left beside it
		int files = 0;
		for (auto &e : std::filesystem::directory_iterator(dir))
			files += e.path().filename() != "qn_s2s";
		EXPECT_EQ(files, 0);
	}
}

// Another committer may start while the first, its file exchanged into
// place, still has the file it displaced under its temporary name.  It must
// not take that name for a leftover of a dead committer and remove it: the
// first would then find its check failing and replay its change a second
// time onto the file in place.  The second runs in a process of its own and
// takes its turn at the package's lock.
TEST_F(OtherWriters, ACommitterAtTheExchangeLeavesTheDisplacedFileAlone)
{
	write("p", "config s 'shared'\n");
	uci_context *first = open();
	ASSERT_EQ(qnuci_add_list(first, "p.shared.id", "first"), 0);
	pid_t second = -1;
	after_exchange = [&] {
		second = fork();
		if (second != 0)
			return;
		/* the first's descriptors, its lock among them, are not ours */
		close_range(3, ~0U, 0);
		uci_context *ctx = open();
		bool ok = qnuci_add_list(ctx, "p.shared.id", "second") == 0 && qnuci_commit(ctx, "p") == 0;
		if (!ok)
			fprintf(stderr, "second commit: %s\n", uci_last_error(ctx));
		_exit(ok ? 0 : 1);
	};
	EXPECT_EQ(qnuci_commit(first, "p"), 0) << uci_last_error(first);
	qnuci_free(first);
	EXPECT_FALSE(after_exchange) << "the commit exchanged no names";
	ASSERT_GT(second, 0);
	int status = -1;
	ASSERT_EQ(waitpid(second, &status, 0), second);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second commit failed";
	EXPECT_EQ(read("p"), "\nconfig s 'shared'\n\tlist id 'first'\n\tlist id 'second'\n\n");
}

} // namespace
