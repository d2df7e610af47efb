// The store against writers that do not take its lock: an editor that
// writes a new file and renames it over the package, or one that writes
// the file in place.  The editor here acts at the worst moment, while the
// commit syncs its new file (fsync is interposed), after the commit read the
// package and before it renames its own file into place.  Its edit finished
// first, so it must be in the file the commit leaves.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "store_fixture.h"

namespace {

std::function<void()> during_sync; // run once, at the next fsync

} // namespace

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
	} cases[] = {
		{ "new file renamed over the package", true },
		{ "package written in place", false },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		write("qn_s2s", stored_text);
		uci_context *ctx = open();
		ASSERT_EQ(qnuci_set(ctx, "qn_s2s.wg1.mtu", "1280"), 0);
		during_sync = [&] {
			std::string text = edited();
			write(c.renamed_over ? ".qn_s2s.editor" : "qn_s2s", text);
			if (c.renamed_over)
				rename(path(".qn_s2s.editor").c_str(), path("qn_s2s").c_str());
		};
		EXPECT_EQ(qnuci_commit(ctx, "qn_s2s"), 0) << uci_last_error(ctx);
		qnuci_free(ctx);
		EXPECT_FALSE(during_sync) << "the commit synced nothing";
		EXPECT_EQ(read("qn_s2s"), "config interface 'wg1'\n\toption mtu '1280'\n\n"
					  "config peer 'edited'\n\toption id 'E'\n");
		// and no temporary file is left beside it
		int files = 0;
		for (auto &e : std::filesystem::directory_iterator(dir))
			files += e.path().filename() != "qn_s2s";
		EXPECT_EQ(files, 0);
	}
}

} // namespace
