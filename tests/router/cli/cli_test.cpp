/*
 * The uci tool as a script uses it: one invocation per step, changes
 * waiting in the save directory until commit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "uci_store.h"

namespace {

/* Runs the tool with args. */
run_result run_uci(std::vector<std::string> args, const std::vector<std::string> &env = {})
{
	// The program's path becomes the first argument. args is a copy, so the caller's list stays as
	// it was.
	args.insert(args.begin(), UCI_TOOL);
	return run_program(args, env);
}

class UciTool : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/uci-cli-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		conf = root + "/config";
		save = root + "/save";
		// Only the configuration directory is made here. The save directory is left to the tool,
		// because the mode it gives that directory is itself tested.
		ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
	}
	void TearDown() override { std::filesystem::remove_all(root); }

	void write(const std::string &pkg, const std::string &text) const
	{
		std::ofstream(conf + "/" + pkg, std::ios::binary) << text;
	}
	std::string stored(const std::string &pkg) const { return read_file(conf + "/" + pkg); }
	/* Pending changes of pkg as another tool left them: a save directory
	 * and a file of the caller's own that no one else may write. */
	void write_pending(const std::string &pkg, const std::string &lines) const
	{
		ASSERT_EQ(mkdir(save.c_str(), 0700), 0);
		std::ofstream(save + "/" + pkg, std::ios::binary) << lines;
		ASSERT_EQ(chmod((save + "/" + pkg).c_str(), 0600), 0);
	}

	run_result uci(std::vector<std::string> args) const
	{
		args.insert(args.begin(), { "-c", conf, "-P", save });
		return run_uci(args);
	}

	std::string root, conf, save;
};

/* The package's three anonymous peers as the store writes them, which most
 * cases leave as they are. */
#define TUNNEL_PEERS                       \
	"config peer\n\toption id 'A'\n\n" \
	"config peer\n\toption id 'B'\n\n" \
	"config peer\n\toption id 'C'\n\n"

const char tunnel[] = "\nconfig interface 'wg1'\n"
		      "\toption mtu '1420'\n"
		      "\tlist address '10.0.0.1/24'\n"
		      "\tlist address 'fd00::1/64'\n"
		      "\n" TUNNEL_PEERS;

/* One invocation and what it must give: stdout exactly (unless null),
 * stderr containing err, or nothing on stderr when err is empty. */
struct step {
	std::vector<std::string> args;
	int rc;
	// Null leaves stdout unchecked, which the bare show uses.
	const char *out;
	const char *err;
};

struct cli_case {
	const char *name;
	std::vector<step> steps;
	// Null also demands that a failed or read-only row left the package byte for byte as it was.
	const char *file_after; /* the package file at the end; null: unchanged */
};

const std::vector<cli_case> cases = {
	{ "show and get read the stored package",
	  {
		  { { "show", "qn_s2s" }, 0,
		    "qn_s2s.wg1=interface\n"
		    "qn_s2s.wg1.mtu='1420'\n"
		    "qn_s2s.wg1.address='10.0.0.1/24' 'fd00::1/64'\n"
		    "qn_s2s.@peer[0]=peer\n"
		    "qn_s2s.@peer[0].id='A'\n"
		    "qn_s2s.@peer[1]=peer\n"
		    "qn_s2s.@peer[1].id='B'\n"
		    "qn_s2s.@peer[2]=peer\n"
		    "qn_s2s.@peer[2].id='C'\n",
		    "" },
		  { { "show" }, 0, nullptr, "" },
		  { { "show", "qn_s2s.@peer[-1]" }, 0, "qn_s2s.@peer[2]=peer\nqn_s2s.@peer[2].id='C'\n", "" },
		  { { "show", "qn_s2s.wg1.mtu" }, 0, "qn_s2s.wg1.mtu='1420'\n", "" },
		  { { "get", "qn_s2s.wg1.mtu" }, 0, "1420\n", "" },
		  { { "get", "qn_s2s.wg1.address" }, 0, "10.0.0.1/24 fd00::1/64\n", "" },
		  { { "get", "qn_s2s.wg1" }, 0, "interface\n", "" },
		  { { "get", "qn_s2s.@peer[1].id" }, 0, "B\n", "" },
	  },
	  nullptr },
	{ "show keeps a newline inside the value's quotes, as the router's tool prints it",
	  {
		  { { "set", "qn_s2s.wg1.name=a\nqn_s2s.evil=rule\n" }, 0, "", "" },
		  { { "set", "qn_s2s.wg1.note=it's" }, 0, "", "" },
		  { { "show", "qn_s2s.wg1" }, 0,
		    "qn_s2s.wg1=interface\n"
		    "qn_s2s.wg1.mtu='1420'\n"
		    "qn_s2s.wg1.address='10.0.0.1/24' 'fd00::1/64'\n"
		    "qn_s2s.wg1.name='a\nqn_s2s.evil=rule\n'\n"
		    "qn_s2s.wg1.note='it'\\''s'\n",
		    "" },
		  { { "get", "qn_s2s.wg1.name" }, 0, "a\nqn_s2s.evil=rule\n\n", "" },
		  { { "commit", "qn_s2s" }, 0, "", "" },
		  { { "show", "qn_s2s.wg1.name" }, 0, "qn_s2s.wg1.name='a\nqn_s2s.evil=rule\n'\n", "" },
	  },
	  "\nconfig interface 'wg1'\n"
	  "\toption mtu '1420'\n"
	  "\tlist address '10.0.0.1/24'\n"
	  "\tlist address 'fd00::1/64'\n"
	  "\toption name 'a\nqn_s2s.evil=rule\n'\n"
	  "\toption note 'it'\\''s'\n"
	  "\n" TUNNEL_PEERS },
	{ "get keeps the separator after an empty list value",
	  {
		  { { "add_list", "qn_s2s.wg1.l=" }, 0, "", "" },
		  { { "add_list", "qn_s2s.wg1.l=x" }, 0, "", "" },
		  { { "get", "qn_s2s.wg1.l" }, 0, " x\n", "" },
		  { { "commit", "qn_s2s" }, 0, "", "" },
		  { { "get", "qn_s2s.wg1.l" }, 0, " x\n", "" },
	  },
	  "\nconfig interface 'wg1'\n"
	  "\toption mtu '1420'\n"
	  "\tlist address '10.0.0.1/24'\n"
	  "\tlist address 'fd00::1/64'\n"
	  "\tlist l ''\n"
	  "\tlist l 'x'\n"
	  "\n"
	  TUNNEL_PEERS },
	{ "changes wait in the save directory until commit",
	  {
		  { { "set", "qn_s2s.wg1.mtu=1280" }, 0, "", "" },
		  { { "set", "qn_s2s.global=s2s" }, 0, "", "" },
		  { { "set", "qn_s2s.global.enable=1" }, 0, "", "" },
		  { { "add_list", "qn_s2s.wg1.address=10.9.0.1/24" }, 0, "", "" },
		  { { "get", "qn_s2s.wg1.mtu" }, 0, "1280\n", "" },
		  { { "get", "qn_s2s.wg1.address" }, 0, "10.0.0.1/24 fd00::1/64 10.9.0.1/24\n", "" },
		  { { "show", "qn_s2s.global" }, 0, "qn_s2s.global=s2s\nqn_s2s.global.enable='1'\n", "" },
		  { { "commit", "qn_s2s" }, 0, "", "" },
		  { { "get", "qn_s2s.global.enable" }, 0, "1\n", "" },
		  { { "commit" }, 0, "", "" },
	  },
	  "\nconfig interface 'wg1'\n"
	  "\toption mtu '1280'\n"
	  "\tlist address '10.0.0.1/24'\n"
	  "\tlist address 'fd00::1/64'\n"
	  "\tlist address '10.9.0.1/24'\n"
	  "\n"
	  TUNNEL_PEERS
	  "config s2s 'global'\n\toption enable '1'\n\n" },
	{ "peers deleted from the highest index down, option removed",
	  {
		  { { "delete", "qn_s2s.@peer[2]" }, 0, "", "" },
		  { { "delete", "qn_s2s.@peer[1]" }, 0, "", "" },
		  { { "delete", "qn_s2s.wg1.mtu" }, 0, "", "" },
		  { { "delete", "qn_s2s.wg1.absent" }, 0, "", "" },
		  { { "get", "qn_s2s.@peer[1].id" }, 1, "", "entry not found" },
		  { { "commit" }, 0, "", "" },
	  },
	  "\nconfig interface 'wg1'\n"
	  "\tlist address '10.0.0.1/24'\n"
	  "\tlist address 'fd00::1/64'\n"
	  "\n"
	  "config peer\n\toption id 'A'\n\n" },
	{ "hostile values are stored whole and shown quoted for the shell; an empty one is none",
	  {
		  { { "set", "qn_s2s.wg1.mtu=it's\n$(reboot) \"x\"\t#" }, 0, "", "" },
		  { { "set", "qn_s2s.wg1.empty=" }, 0, "", "" },
		  { { "set", "qn_s2s.wg1.eq=a=b" }, 0, "", "" },
		  { { "show", "qn_s2s.wg1.mtu" }, 0, "qn_s2s.wg1.mtu='it'\\''s\n$(reboot) \"x\"\t#'\n", "" },
		  { { "get", "qn_s2s.wg1.empty" }, 1, "", "entry not found" },
		  { { "commit", "qn_s2s" }, 0, "", "" },
		  { { "get", "qn_s2s.wg1.mtu" }, 0, "it's\n$(reboot) \"x\"\t#\n", "" },
		  { { "get", "qn_s2s.wg1.eq" }, 0, "a=b\n", "" },
	  },
	  "\nconfig interface 'wg1'\n"
	  "\toption mtu 'it'\\''s\n$(reboot) \"x\"\t#'\n"
	  "\tlist address '10.0.0.1/24'\n"
	  "\tlist address 'fd00::1/64'\n"
	  "\toption eq 'a=b'\n"
	  "\n"
	  TUNNEL_PEERS },
	{ "errors are clear, exit non-zero, never echo the value, record nothing",
	  {
		  { { "get", "qn_s2s.wg1.nothing" }, 1, "", "uci: qn_s2s.wg1.nothing: entry not found" },
		  { { "get", "nopkg.s.o" }, 1, "", "nopkg" },
		  { { "set", "nopkg.s.o=SECRETVALUE" }, 1, "", "nopkg" },
		  { { "set", "qn_s2s.nosection.key=SECRETVALUE" }, 1, "", "section not found" },
		  { { "set", "qn_s2s.wg1.bad-name=SECRETVALUE" }, 1, "", "invalid" },
		  { { "set", "qn_s2s.wg1.mtu" }, 1, "", "expected PATH=VALUE" },
		  { { "add_list", "qn_s2s.wg1=SECRETVALUE" }, 1, "", "uci: qn_s2s.wg1: " },
		  { { "delete", "qn_s2s" }, 1, "", "uci: qn_s2s: " },
		  { { "commit", "nopkg" }, 1, "", "nopkg" },
		  { { "commit", "../escape" }, 1, "", "invalid package name" },
		  { { "get", "sub/dir.s.o" }, 1, "", "invalid package name" },
		  { { "show", "/etc/passwd" }, 1, "", "invalid package name" },
		  { { "frobnicate" }, 2, "", "unknown command" },
		  { {}, 2, "", "usage" },
		  { { "get" }, 2, "", "usage" },
		  { { "commit" }, 0, "", "" },
	  },
	  nullptr },
};

TEST_F(UciTool, Table)
{
	for (const cli_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Both directories' contents are put back for each row, so a failure in one can't spill
		// into the next.
		std::filesystem::remove_all(save);
		write("qn_s2s", tunnel);
		for (const step &s : c.steps) {
			std::string cmd;
			for (const std::string &a : s.args)
				cmd += a + " ";
			SCOPED_TRACE("uci " + cmd);
			run_result r = uci(s.args);
			EXPECT_EQ(r.status, s.rc) << r.err;
			if (s.out) {
				EXPECT_EQ(r.out, s.out);
			}
			EXPECT_NE(r.err.find(s.err), std::string::npos) << r.err;
			// Checked after every step, though only the row of errors passes this value.
			EXPECT_EQ(r.err.find("SECRETVALUE"), std::string::npos) << r.err;
			// Searching for an empty text succeeds on any stderr, so the line above proves nothing
			// for these steps and silence needs its own check.
			if (!*s.err) {
				EXPECT_EQ(r.err, "");
			}
		}
		EXPECT_EQ(stored("qn_s2s"), c.file_after ? c.file_after : tunnel);
		/* every commit leaves no pending changes, and no failed step left any */
		if (std::filesystem::exists(save))
			for (auto &e : std::filesystem::directory_iterator(save))
				ADD_FAILURE() << "left pending: " << e.path();
	}
}

TEST_F(UciTool, SaveDirectoryIsPrivateAndConfigDirComesFromTheEnvironment)
{
	write("qn_s2s", tunnel);
	// Calls run_uci rather than uci(), which would add -c and hide whether the environment
	// variable is honoured.
	run_result r = run_uci({ "-P", save, "set", "qn_s2s.wg1.private_key=KEY" }, { "UCI_CONFIG_DIR=" + conf });
	ASSERT_EQ(r.status, 0) << r.err;
	struct stat st;
	ASSERT_EQ(stat(save.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	ASSERT_EQ(stat((save + "/qn_s2s").c_str(), &st), 0);
	// The pending file holds the private key in plain text until commit, so neither it nor its
	// directory may be open to other users.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// set has recorded the change and left the package alone; the commit below is what moves it
	// over.
	EXPECT_EQ(stored("qn_s2s"), tunnel);
	r = run_uci({ "-P", save, "commit" }, { "UCI_CONFIG_DIR=" + conf });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(stored("qn_s2s").find("option private_key 'KEY'"), std::string::npos);

	// A configuration directory that doesn't exist is reported with the system's reason and is not
	// shown as an empty set of packages.
	r = run_uci({ "-c", root + "/absent", "-P", save, "show" });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(root + "/absent: No such file or directory"), std::string::npos) << r.err;
}

/* A directory that cannot be read to its end (EOVERFLOW from a 32-bit
 * readdir on a large file system) is a failure, never an empty one: a commit
 * of everything or of one package keeps its changes pending and the file as
 * it was, and show says so. */
TEST_F(UciTool, UnreadableDirectoryIsAnError)
{
	const char *asan = getenv("ASAN_OPTIONS");
	// The faulty readdir is preloaded into the tool alone. In a sanitizer build the preloaded
	// library comes ahead of the runtime, so the link order check is switched off and the caller's
	// other options are kept.
	const std::vector<std::string> fault = { std::string("LD_PRELOAD=") + READDIR_FAULT_LIB,
						 std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
							 (asan && *asan ? ":" : "") + "verify_asan_link_order=0" };
	const std::vector<std::string> calls[] = { { "commit" }, { "commit", "qn_s2s" }, { "show" } };
	for (const auto &args : calls) {
		SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
		std::filesystem::remove_all(save);
		write("qn_s2s", tunnel);
		// Recorded without the fault, so that each faulty call has a pending change it could lose.
		ASSERT_EQ(uci({ "set", "qn_s2s.wg1.mtu=1300" }).status, 0);
		// Built by hand because uci() takes no environment. The options have to stand before the
		// command and the program before both.
		std::vector<std::string> argv = { "-c", conf, "-P", save };
		argv.insert(argv.end(), args.begin(), args.end());
		argv.insert(argv.begin(), UCI_TOOL);
		run_result r = run_program(argv, fault);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_NE(r.err.find(strerror(EOVERFLOW)), std::string::npos) << r.err;
		EXPECT_EQ(stored("qn_s2s"), tunnel);
		EXPECT_TRUE(std::filesystem::exists(save + "/qn_s2s"));
		// The same commit without the fault succeeds and delivers 1300, which shows that the
		// pending change was still intact and not merely that its file existed.
		EXPECT_EQ(uci({ "commit" }).status, 0);
		EXPECT_EQ(uci({ "get", "qn_s2s.wg1.mtu" }).out, "1300\n");
	}
}

/* A commit waits for another's flock on the package file, as the router's
 * tool does, with its changes still pending, and writes them once the
 * holder lets go. */
TEST_F(UciTool, CommitWaitsForTheFlockOnThePackageFile)
{
	write("qn_s2s", tunnel);
	ASSERT_EQ(uci({ "set", "qn_s2s.wg1.mtu=1300" }).status, 0);
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t holder = fork();
	if (holder == 0) {
		int fd = open((conf + "/qn_s2s").c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0 || flock(fd, LOCK_SH) < 0 || ::write(ready[1], "x", 1) != 1)
			_exit(1);
		sleep(30);
		_exit(0);
	}
	close(ready[1]);
	char c;
	ASSERT_EQ(::read(ready[0], &c, 1), 1);
	close(ready[0]);
	pid_t committer = fork();
	if (committer == 0)
		_exit(uci({ "commit", "qn_s2s" }).status);
	usleep(500 * 1000);
	int status = 0;
	EXPECT_EQ(waitpid(committer, &status, WNOHANG), 0) << "the commit did not wait";
	EXPECT_EQ(stored("qn_s2s"), tunnel);
	EXPECT_TRUE(std::filesystem::exists(save + "/qn_s2s"));
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	ASSERT_EQ(waitpid(committer, &status, 0), committer);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(uci({ "get", "qn_s2s.wg1.mtu" }).out, "1300\n");
	EXPECT_FALSE(std::filesystem::exists(save + "/qn_s2s"));
}

/* A damaged line stops the commit; a last line cut short is a change whose
 * writer died before reporting success, and only that line is dropped. */
TEST_F(UciTool, DamagedPendingChanges)
{
	struct {
		const char *pending;
		int rc;
		const char *err;
	} cases[] = {
		{ "qn_s2s.wg1.mtu='1300'\n*qn_s2s.wg1.x='1'\nqn_s2s.wg1.y='1'\n", 1,
		  "qn_s2s:2: unreadable pending change" },
		{ "qn_s2s.wg1.mtu='1300'\n-qn_s2s.wg1.x='1'\n", 1, "qn_s2s:2: unreadable pending change" },
		{ "qn_s2s.wg1.mtu='1300'\n|qn_s2s.wg1='1'\n", 1, "qn_s2s:2: unreadable pending change" },
		{ "qn_s2s.wg1.mtu='1300'\nqn_s2s.wg1.x", 0, "passing over an unfinished last change" },
		{ "qn_s2s.wg1.mtu='1300'\nqn_s2s.wg1.x='a\nb", 0, "passing over an unfinished last change" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pending);
		std::filesystem::remove_all(save);
		write("qn_s2s", tunnel);
		ASSERT_NO_FATAL_FAILURE(write_pending("qn_s2s", c.pending));
		if (c.rc == 0) {
			/* the next change must not join the torn line */
			run_result r = uci({ "set", "qn_s2s.wg1.z=2" });
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		}
		run_result r = uci({ "commit", "qn_s2s" });
		EXPECT_EQ(r.status, c.rc) << r.err;
		if (c.rc != 0) {
			EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		}
		if (c.rc == 0) {
			EXPECT_EQ(uci({ "get", "qn_s2s.wg1.mtu" }).out, "1300\n");
			EXPECT_EQ(uci({ "get", "qn_s2s.wg1.z" }).out, "2\n");
			EXPECT_FALSE(std::filesystem::exists(save + "/qn_s2s"));
		} else {
			EXPECT_EQ(stored("qn_s2s"), tunnel);
			EXPECT_TRUE(std::filesystem::exists(save + "/qn_s2s"));
		}
	}
}

/* Scripts that set and commit at the same time, each through its own
 * invocations, share one save directory: nothing is lost either way. */
TEST_F(UciTool, ConcurrentScriptsLoseNothing)
{
	write("qn_s2s", tunnel);
	// 8 scripts of 6 rounds make 48 options and 48 list items, with names such as o3_4 that no
	// other round uses.
	constexpr int scripts = 8, rounds = 6;
	std::vector<pid_t> kids;
	for (int who = 0; who < scripts; who++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			for (int i = 0; i < rounds; i++) {
				std::string tag = std::to_string(who) + "_" + std::to_string(i);
				// Commits fall in rounds 1, 3 and 5, so a script commits while others are still
				// recording, and one script's commit may carry another's changes.
				if (uci({ "set", "qn_s2s.wg1.o" + tag + "=" + tag }).status != 0 ||
				    uci({ "add_list", "qn_s2s.wg1.l=" + tag }).status != 0 ||
				    (i % 2 && uci({ "commit", "qn_s2s" }).status != 0))
					_exit(1);
			}
			// Leaving through _exit matters: a child that returned would run TearDown and delete
			// the directories its siblings are using.
			_exit(0);
		}
		kids.push_back(pid);
	}
	for (pid_t pid : kids) {
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	// Takes in whatever may still be pending once the scripts have ended, so the search below
	// covers one finished file.
	ASSERT_EQ(uci({ "commit" }).status, 0);
	std::string text = stored("qn_s2s");
	for (int who = 0; who < scripts; who++)
		for (int i = 0; i < rounds; i++) {
			std::string tag = std::to_string(who) + "_" + std::to_string(i);
			EXPECT_NE(text.find("option o" + tag + " '" + tag + "'"), std::string::npos) << tag;
			// The list is shared by all the scripts, so an update based on an old copy of it would
			// show up here as a lost item.
			EXPECT_NE(text.find("list l '" + tag + "'"), std::string::npos) << tag;
		}
}

/* A save directory or pending file that someone else could have written
 * (a local user who made /tmp/.uci first) is not used: its changes are not
 * shown or committed, and nothing of the caller's goes into it. */
TEST_F(UciTool, ForeignSaveDirectoryOrPendingFileIsRefused)
{
	// chown leaves an id as it is when given -1, so ours means the owner who created the file.
	constexpr uid_t ours = (uid_t)-1, nobody = 65534;
	// Each row breaks one condition and keeps the others in order, so a refusal can be traced to
	// that condition.
	struct {
		const char *name;
		mode_t dir_mode;
		uid_t dir_owner;
		mode_t file_mode; /* of the pending network file */
		uid_t file_owner;
		bool dir_is_link; /* save is a link to a directory like the above */
	} cases[] = {
		{ "directory writable by all", 0777, ours, 0600, ours, false },
		{ "directory writable by its group", 0770, ours, 0600, ours, false },
		{ "directory of another user", 0700, nobody, 0600, ours, false },
		{ "link to a directory", 0700, ours, 0600, ours, true },
		{ "pending file writable by all", 0700, ours, 0666, ours, false },
		{ "pending file of another user", 0700, ours, 0600, nobody, false },
	};
	const std::string network = "config interface 'lan'\n\toption ipaddr '192.168.1.1'\n";
	const std::string planted = "set network.lan.ipaddr 6.6.6.6\n";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Giving a file away takes root. Without it these rows are passed over with a note, and
		// the ones about modes and the link still run.
		if ((c.dir_owner != ours || c.file_owner != ours) && geteuid() != 0) {
			std::printf("not run without root (a file cannot be given away): %s\n", c.name);
			continue;
		}
		std::filesystem::remove_all(save);
		// Removing save deletes just the link in the link row, so the directory behind it has to
		// be cleared separately.
		std::filesystem::remove_all(root + "/real");
		write("qn_s2s", tunnel);
		write("network", network);
		std::string dir = c.dir_is_link ? root + "/real" : save;
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		if (c.dir_is_link) {
			ASSERT_EQ(symlink(dir.c_str(), save.c_str()), 0);
		}
		std::ofstream(dir + "/network") << planted;
		// An empty pending file for the second package, so that set and add_list meet a file they
		// could have appended to.
		std::ofstream(dir + "/qn_s2s");
		ASSERT_EQ(chmod((dir + "/network").c_str(), c.file_mode), 0);
		ASSERT_EQ(chmod((dir + "/qn_s2s").c_str(), c.file_mode), 0);
		ASSERT_EQ(chown((dir + "/network").c_str(), c.file_owner, (gid_t)-1), 0);
		ASSERT_EQ(chown((dir + "/qn_s2s").c_str(), c.file_owner, (gid_t)-1), 0);
		// Set by chmod because mkdir applies the umask: with 022, a requested 0777 would come out
		// as 0755. The files are put in place and given their modes and owners before the
		// directory gets its own.
		ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
		ASSERT_EQ(chown(dir.c_str(), c.dir_owner, (gid_t)-1), 0);

		const std::vector<std::string> steps[] = {
			{ "get", "network.lan.ipaddr" },
			{ "show", "network" },
			{ "set", "qn_s2s.wg1.private_key=SECRETVALUE" },
			{ "add_list", "qn_s2s.wg1.address=SECRETVALUE" },
			{ "commit", "network" },
			{ "commit" },
		};
		// Reading, recording and committing must all be refused, and a bare commit as well as one
		// that names the package.
		for (const auto &args : steps) {
			SCOPED_TRACE(args[0]);
			run_result r = uci(args);
			EXPECT_EQ(r.status, 1) << r.err;
			EXPECT_EQ(r.out.find("6.6.6.6"), std::string::npos) << r.out;
			EXPECT_NE(r.err.find(" not used: "), std::string::npos) << r.err;
		}
		EXPECT_EQ(stored("network"), network);
		EXPECT_EQ(stored("qn_s2s"), tunnel);
		// Refusal also means hands off: the planted change is neither consumed nor removed, and
		// the empty file has gained nothing.
		EXPECT_EQ(read_file(dir + "/network"), planted);
		EXPECT_EQ(read_file(dir + "/qn_s2s"), "");
	}
	/* the directory the tool makes itself is used as before */
	std::filesystem::remove_all(save);
	// The network package stored by the rows is still there, so set finds its lan section and
	// needs only a save directory, which the tool now makes for itself.
	EXPECT_EQ(uci({ "set", "network.lan.ipaddr=10.1.1.1" }).status, 0);
	EXPECT_EQ(uci({ "commit", "network" }).status, 0);
	EXPECT_EQ(uci({ "get", "network.lan.ipaddr" }).out, "10.1.1.1\n");
}

/* A pending change by position (pkg.@type[i]) names the section as it
 * stood when the change was made; when another writer has removed, added
 * or edited sections meanwhile so that it no longer stands so, the change
 * is reported and not given to the section that now stands at its place. */
TEST_F(UciTool, PendingChangeByPositionFollowsNoOtherSection)
{
	const std::string three = "config t 'first'\n\toption n '1'\n\n"
				  "config t\n\toption n '2'\n\n"
				  "config t\n\toption n '3'\n";
	struct {
		const char *name;
		std::vector<std::vector<std::string>> pending; /* recorded on three */
		const char *meanwhile;                          /* stored by another writer; null: none */
		const char *after;                              /* the file after commit */
		bool reported;
	} cases[] = {
		{ "nothing changed meanwhile", { { "set", "pk.@t[1].secret=x" } }, nullptr,
		  "config t 'first'\n\toption n '1'\n\n"
		  "config t\n\toption n '2'\n\toption secret 'x'\n\n"
		  "config t\n\toption n '3'\n",
		  false },
		{ "the first section removed", { { "set", "pk.@t[1].secret=x" } },
		  "config t\n\toption n '2'\n\nconfig t\n\toption n '3'\n",
		  "config t\n\toption n '2'\n\nconfig t\n\toption n '3'\n", true },
		{ "a section added in front", { { "delete", "pk.@t[1]" } },
		  "config t\n\toption n '0'\n\n"
		  "config t 'first'\n\toption n '1'\n\n"
		  "config t\n\toption n '2'\n\n"
		  "config t\n\toption n '3'\n",
		  "config t\n\toption n '0'\n\n"
		  "config t 'first'\n\toption n '1'\n\n"
		  "config t\n\toption n '2'\n\n"
		  "config t\n\toption n '3'\n",
		  true },
		{ "a later section removed", { { "set", "pk.@t[1].secret=x" } },
		  "config t 'first'\n\toption n '1'\n\nconfig t\n\toption n '2'\n",
		  "config t 'first'\n\toption n '1'\n\nconfig t\n\toption n '2'\n\toption secret 'x'\n",
		  false },
		{ "the section edited in place", { { "set", "pk.@t[1].secret=x" } },
		  "config t 'first'\n\toption n '1'\n\n"
		  "config t\n\toption n '22'\n\n"
		  "config t\n\toption n '3'\n",
		  "config t 'first'\n\toption n '1'\n\n"
		  "config t\n\toption n '22'\n\n"
		  "config t\n\toption n '3'\n",
		  true },
		{ "positions after the tool's own pending delete",
		  { { "delete", "pk.@t[0]" }, { "set", "pk.@t[0].secret=x" } }, nullptr,
		  "config t\n\toption n '2'\n\toption secret 'x'\n\nconfig t\n\toption n '3'\n", false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::filesystem::remove_all(save);
		write("pk", three);
		for (const auto &args : c.pending) {
			run_result r = uci(args);
			ASSERT_EQ(r.status, 0) << r.err;
		}
		if (c.meanwhile)
			write("pk", c.meanwhile);
		run_result r = uci({ "commit", "pk" });
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err.find("no longer applies") != std::string::npos, c.reported)
			<< r.err;
		/* as written: a blank line before each section and at the end */
		EXPECT_EQ(stored("pk"), "\n" + std::string(c.after) + "\n");
	}
}

/* As with the router's own library, a commit through any handle (the
 * module's) writes what the tool left pending for that package, before the
 * handle's own changes, and it is then no longer pending; what a handle
 * that others could have written to is not used. */
TEST_F(UciTool, AnyCommitTakesThePendingChangesAlong)
{
	struct {
		const char *name;
		std::vector<std::vector<std::string>> pending; /* by the tool */
		const char *own_path, *own_value;               /* the handle's own */
		const char *after;
	} const cases[] = {
		{ "a setting of the router's", { { "set", "qn_s2s.global=s2s" }, { "set", "qn_s2s.global.check_interval=30" } },
		  "qn_s2s.wg1.mtu", "1280",
		  "\nconfig interface 'wg1'\n\toption mtu '1280'\n\tlist address '10.0.0.1/24'\n"
		  "\tlist address 'fd00::1/64'\n\n"
		  TUNNEL_PEERS
		  "config s2s 'global'\n\toption check_interval '30'\n\n" },
		{ "the handle's own change comes last", { { "set", "qn_s2s.wg1.mtu=1500" }, { "delete", "qn_s2s.@peer[2]" } },
		  "qn_s2s.wg1.mtu", "1280",
		  "\nconfig interface 'wg1'\n\toption mtu '1280'\n\tlist address '10.0.0.1/24'\n"
		  "\tlist address 'fd00::1/64'\n\n"
		  "config peer\n\toption id 'A'\n\nconfig peer\n\toption id 'B'\n\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::filesystem::remove_all(save);
		write("qn_s2s", tunnel);
		for (const auto &args : c.pending)
			ASSERT_EQ(uci(args).status, 0);
		uci_context *ctx = qnuci_init();
		ASSERT_NE(ctx, nullptr);
		ASSERT_EQ(uci_set_confdir(ctx, conf.c_str()), UCI_OK);
		ASSERT_EQ(uci_set_savedir(ctx, save.c_str()), UCI_OK);
		ASSERT_EQ(qnuci_set(ctx, c.own_path, c.own_value), 0);
		EXPECT_EQ(qnuci_commit(ctx, "qn_s2s"), 0) << uci_last_error(ctx);
		qnuci_free(ctx);
		EXPECT_EQ(stored("qn_s2s"), c.after);
		EXPECT_FALSE(std::filesystem::exists(save + "/qn_s2s")) << "still pending";
	}

	/* a save directory others may write to is passed over */
	std::filesystem::remove_all(save);
	write("qn_s2s", tunnel);
	ASSERT_EQ(uci({ "set", "qn_s2s.wg1.mtu=6666" }).status, 0);
	ASSERT_EQ(chmod(save.c_str(), 0777), 0);
	uci_context *ctx = qnuci_init();
	ASSERT_EQ(uci_set_confdir(ctx, conf.c_str()), UCI_OK);
	ASSERT_EQ(uci_set_savedir(ctx, save.c_str()), UCI_OK);
	ASSERT_EQ(qnuci_set(ctx, "qn_s2s.wg1.metric", "5"), 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(qnuci_commit(ctx, "qn_s2s"), 0) << uci_last_error(ctx);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("not used"), std::string::npos);
	qnuci_free(ctx);
	EXPECT_EQ(stored("qn_s2s").find("6666"), std::string::npos);
	EXPECT_NE(stored("qn_s2s").find("option metric '5'"), std::string::npos);
	EXPECT_TRUE(std::filesystem::exists(save + "/qn_s2s"));
}

/* The router's own change lines, one of each kind, as its tool leaves them
 * in the save directory. */
const char routers_package[] = "\nconfig interface 'wg1'\n"
			       "\toption mtu '1420'\n"
			       "\tlist address '10.0.0.1/24'\n"
			       "\tlist address 'fd00::1/64'\n"
			       "\n"
			       "config global 'global'\n"
			       "\toption check_interval '10'\n"
			       "\n"
			       "config peer 'old'\n"
			       "\toption id 'A'\n"
			       "\n";
const char routers_lines[] = "qn_s2s.global.check_interval='30'\n"
			     "qn_s2s.extra='interface'\n"
			     "-qn_s2s.wg1.mtu\n"
			     "-qn_s2s.old\n"
			     "+qn_s2s.added='peer'\n"
			     "|qn_s2s.wg1.address='10.9.0.1/24'\n"
			     "~qn_s2s.wg1.address='fd00::1/64'\n"
			     "@qn_s2s.extra='renamed'\n"
			     "^qn_s2s.renamed='0'\n"
			     "qn_s2s.added.name='it'\\''s\ntwo lines'\n";

/* Left by the router's tool, they are seen by show, kept as they stand when
 * our tool adds a change after them, and written by a commit. */
TEST_F(UciTool, TheRoutersPendingChangesAreTakenAlong)
{
	write("qn_s2s", routers_package);
	ASSERT_NO_FATAL_FAILURE(write_pending("qn_s2s", routers_lines));
	run_result r = uci({ "show", "qn_s2s" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "qn_s2s.renamed=interface\n"
			 "qn_s2s.wg1=interface\n"
			 "qn_s2s.wg1.address='10.0.0.1/24' '10.9.0.1/24'\n"
			 "qn_s2s.global=global\n"
			 "qn_s2s.global.check_interval='30'\n"
			 "qn_s2s.added=peer\n"
			 "qn_s2s.added.name='it'\\''s\ntwo lines'\n");
	EXPECT_EQ(r.err, "");
	ASSERT_EQ(uci({ "set", "qn_s2s.global.check_interval=40" }).status, 0);
	EXPECT_EQ(read_file(save + "/qn_s2s"), std::string(routers_lines) + "qn_s2s.global.check_interval='40'\n");
	r = uci({ "commit", "qn_s2s" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(stored("qn_s2s"), "\nconfig interface 'renamed'\n"
				    "\nconfig interface 'wg1'\n"
				    "\tlist address '10.0.0.1/24'\n"
				    "\tlist address '10.9.0.1/24'\n"
				    "\nconfig global 'global'\n"
				    "\toption check_interval '40'\n"
				    "\nconfig peer 'added'\n"
				    "\toption name 'it'\\''s\ntwo lines'\n\n");
	EXPECT_FALSE(std::filesystem::exists(save + "/qn_s2s"));
}

/* Each command of ours leaves the line the router's tool leaves for it;
 * a section given by position goes by the name the router gives an
 * anonymous one, cfg and six hexadecimal digits. */
TEST_F(UciTool, EachChangeIsLeftAsTheRoutersLine)
{
	const struct {
		std::vector<std::string> args;
		const char *line; /* null: matched by the pattern below */
	} cases[] = {
		{ { "set", "qn_s2s.global.check_interval=30" }, "qn_s2s.global.check_interval='30'\n" },
		{ { "set", "qn_s2s.extra=interface" }, "qn_s2s.extra='interface'\n" },
		{ { "set", "qn_s2s.global.name=it's" }, "qn_s2s.global.name='it'\\''s'\n" },
		{ { "delete", "qn_s2s.wg1.mtu" }, "-qn_s2s.wg1.mtu\n" },
		{ { "delete", "qn_s2s.old" }, "-qn_s2s.old\n" },
		{ { "add_list", "qn_s2s.wg1.address=10.9.0.1/24" }, "|qn_s2s.wg1.address='10.9.0.1/24'\n" },
		{ { "del_list", "qn_s2s.wg1.address=fd00::1/64" }, "~qn_s2s.wg1.address='fd00::1/64'\n" },
		{ { "delete", "qn_s2s.wg1.address=fd00::1/64" }, "~qn_s2s.wg1.address='fd00::1/64'\n" },
		{ { "rename", "qn_s2s.old=new" }, "@qn_s2s.old='new'\n" },
		{ { "reorder", "qn_s2s.old=0" }, "^qn_s2s.old='0'\n" },
		{ { "set", "qn_s2s.@peer[0].id=B" }, "qn_s2s.old.id='B'\n" },
		{ { "set", "qn_s2s.@peer[1].id=B" }, nullptr },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[1]);
		std::filesystem::remove_all(save);
		write("qn_s2s", std::string(routers_package) + "config peer\n\toption id 'X'\n\n");
		run_result r = uci(c.args);
		ASSERT_EQ(r.status, 0) << r.err;
		std::string line = read_file(save + "/qn_s2s");
		if (c.line) {
			EXPECT_EQ(line, c.line);
			continue;
		}
		/* the anonymous peer is the fourth section */
		EXPECT_EQ(line.substr(0, 12), "qn_s2s.cfg04");
		EXPECT_EQ(line.substr(16), ".id='B'\n");
		EXPECT_EQ(uci({ "get", "qn_s2s.@peer[1].id" }).out, "B\n");
	}
}

/* As with the router's library, only the caller names the save directory:
 * a setting in the environment is not read, so a daemon started with one
 * still sees and commits what the tool left in /tmp/.uci and no other. */
TEST_F(UciTool, OnlyTheCallerNamesTheSaveDirectory)
{
	write("qn_s2s", tunnel);
	ASSERT_EQ(uci({ "set", "qn_s2s.wg1.mtu=6666" }).status, 0);
	setenv("UCI_SAVE_DIR", save.c_str(), 1);
	uci_context *ctx = qnuci_init();
	unsetenv("UCI_SAVE_DIR");
	ASSERT_NE(ctx, nullptr);
	EXPECT_STREQ(ctx->savedir, "/tmp/.uci");
	ASSERT_EQ(uci_set_confdir(ctx, conf.c_str()), UCI_OK);
	ASSERT_EQ(qnuci_set(ctx, "qn_s2s.wg1.metric", "5"), 0);
	EXPECT_EQ(qnuci_commit(ctx, "qn_s2s"), 0) << uci_last_error(ctx);
	qnuci_free(ctx);
	EXPECT_EQ(stored("qn_s2s").find("6666"), std::string::npos);
	EXPECT_TRUE(std::filesystem::exists(save + "/qn_s2s"));
}

} // namespace
