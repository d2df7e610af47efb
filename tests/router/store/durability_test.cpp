/*
 * Commits under stress: a committer killed at any moment, and several
 * processes committing the same package at once.
 */
#include "store_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <random>
#include <set>
#include <vector>

namespace {

constexpr int options_per_version = 64;

/* A child that commits versions 1, 2, 3, ... of the package until it is
 * killed: each version sets every option to the same large text, so a file
 * that mixes two versions, or is cut short, shows at once. */
[[noreturn]] void commit_forever(const std::string &dir)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx || uci_set_confdir(ctx, dir.c_str()) != UCI_OK)
		_exit(2);
	for (unsigned version = 1;; version++) {
		std::string value(1024, 'a' + (char)(version % 26));
		value += std::to_string(version);
		for (int i = 0; i < options_per_version; i++) {
			std::string path = "p.s.o" + std::to_string(i);
			if (qnuci_set(ctx, path.c_str(), value.c_str()) != 0)
				_exit(3);
		}
		if (qnuci_commit(ctx, "p") != 0)
			_exit(4);
	}
}

/* The one version every option holds ("<absent>" before the first), or ""
 * when they disagree. */
std::string version_on_disk(uci_context *ctx)
{
	std::set<std::string> seen;
	for (int i = 0; i < options_per_version; i++) {
		const char *v = qnuci_get(ctx, ("p.s.o" + std::to_string(i)).c_str());
		seen.insert(v ? v : "<absent>");
	}
	return seen.size() == 1 ? *seen.begin() : "";
}

TEST_F(StoreDir, CommitterKilledAtAnyMomentLeavesOldOrNewFile)
{
	write("p", "config s 's'\n");
	std::mt19937 rng(12345);
	std::uniform_int_distribution<long> delay_us(0, 20000);
	for (int round = 0; round < 40; round++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
			commit_forever(dir);
		struct timespec ts = { 0, delay_us(rng) * 1000 };
		nanosleep(&ts, nullptr);
		kill(pid, SIGKILL);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status)) << "the committer failed with status " << WEXITSTATUS(status);

		uci_context *ctx = open();
		uci_package *p;
		ASSERT_EQ(uci_load(ctx, "p", &p), UCI_OK) << "round " << round << ": " << uci_last_error(ctx);
		EXPECT_NE(version_on_disk(ctx), "") << "round " << round << ": versions mixed";
		qnuci_free(ctx);
	}

	/* the next commit clears what killed committers left behind */
	uci_context *ctx = open();
	ASSERT_EQ(qnuci_set(ctx, "p.s.last", "1"), 0);
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0) << uci_last_error(ctx);
	qnuci_free(ctx);
	for (auto &e : std::filesystem::directory_iterator(dir))
		EXPECT_EQ(e.path().filename(), "p") << "left behind";
	EXPECT_EQ(stored("p.s.last"), "1");
}

/* Each process, started together, commits its own options and its own
 * anonymous sections one change at a time through fresh handles. */
[[noreturn]] void commit_own_changes(const std::string &dir, int who, int rounds, int start_fd)
{
	char go;
	if (read(start_fd, &go, 1) != 1)
		_exit(2);
	for (int i = 0; i < rounds; i++) {
		uci_context *ctx = uci_alloc_context();
		if (!ctx || uci_set_confdir(ctx, dir.c_str()) != UCI_OK)
			_exit(3);
		std::string tag = std::to_string(who) + "_" + std::to_string(i);
		if (qnuci_set(ctx, ("p.shared.o" + tag).c_str(), tag.c_str()) != 0)
			_exit(4);
		uci_element *e = nullptr;
		if (uci_lookup_next(ctx, &e, &ctx->root, "p") != UCI_OK)
			_exit(5);
		uci_section *s;
		if (uci_add_section(ctx, uci_to_package(e), "peer", &s) != UCI_OK)
			_exit(6);
		uci_ptr ptr = {};
		ptr.p = uci_to_package(e);
		ptr.s = s;
		ptr.option = "id";
		ptr.value = tag.c_str();
		if (uci_set(ctx, &ptr) != UCI_OK || qnuci_commit(ctx, "p") != 0)
			_exit(7);
		uci_free_context(ctx);
	}
	_exit(0);
}

TEST_F(StoreDir, ConcurrentCommittersInSeveralProcessesLoseNothing)
{
	write("p", "config s 'shared'\n\toption keep 'me'\n");
	constexpr int procs = 8, rounds = 25;
	int start[2];
	ASSERT_EQ(pipe(start), 0);
	std::vector<pid_t> kids;
	for (int who = 0; who < procs; who++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(start[1]);
			commit_own_changes(dir, who, rounds, start[0]);
		}
		kids.push_back(pid);
	}
	close(start[0]);
	/* release them all at once */
	ASSERT_EQ(::write(start[1], std::string(procs, 'x').data(), procs), procs);
	close(start[1]);
	for (pid_t pid : kids) {
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
	}

	uci_context *ctx = open();
	EXPECT_STREQ(qnuci_get(ctx, "p.shared.keep"), "me");
	ASSERT_EQ(qnuci_section_count(ctx, "p.@peer"), procs * rounds);
	std::set<std::string> ids;
	for (int i = 0; i < procs * rounds; i++)
		if (const char *v = qnuci_get(ctx, ("p.@peer[" + std::to_string(i) + "].id").c_str()))
			ids.insert(v);
	for (int who = 0; who < procs; who++)
		for (int i = 0; i < rounds; i++) {
			std::string tag = std::to_string(who) + "_" + std::to_string(i);
			EXPECT_STREQ(qnuci_get(ctx, ("p.shared.o" + tag).c_str()), tag.c_str());
			EXPECT_TRUE(ids.count(tag)) << "peer " << tag << " lost";
		}
	qnuci_free(ctx);
}

} // namespace
