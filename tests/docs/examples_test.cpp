// Every example of docs/methods.md run as a caller would run it, and its
// output compared with the one the document shows.
//
// An example is a fenced sh block whose lines are commands after "$ " (one
// goes on on the next line while a single quote is open, or after a
// backslash), each followed by the
// standard output it gives.  Each block runs in a router of its own: a
// private mount namespace in which /etc and /usr/bin are overlays whose
// writable halves live in a scratch directory, holding the package files a
// router ships as docs/stored-options.md lists them (the router's own with
// no more than the least it names), the service script and the echo
// server.  rpc-host calls the built module;
// the commands the module starts are recorded and never run, so `wg show
// wg1` prints nothing there (a router whose tunnel is down).  A key (43
// base64 characters and "=") matches any key, since each call makes new
// ones.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "private_mounts.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

struct step {
	std::string command;  // as sh takes it, continuation lines included
	std::string expected; // its standard output
};

struct example {
	int line;	     // of the block's first command in the document
	std::string section; // the "## " heading above it
	std::vector<step> steps;
};

bool starts_with(const std::string &s, const char *prefix)
{
	return s.rfind(prefix, 0) == 0;
}

// A command goes on on the next line while a single-quoted text (a JSON
// request) is open, or after a backslash.
bool continues(const std::string &command)
{
	size_t quotes = std::count(command.begin(), command.end(), '\'');
	return quotes % 2 == 1 || (!command.empty() && command.back() == '\\');
}

std::vector<example> examples_of(const std::string &doc)
{
	std::vector<example> found;
	std::istringstream in(doc);
	std::string line, section;
	bool in_block = false, is_sh = false, continuing = false;
	size_t current = 0; // 1 + the index of this block's example, 0 for none yet
	for (int n = 1; std::getline(in, line); ++n) {
		if (!in_block) {
			if (starts_with(line, "## "))
				section = line.substr(3);
			in_block = starts_with(line, "```");
			is_sh = line == "```sh";
			current = 0;
			continue;
		}
		if (starts_with(line, "```")) {
			in_block = false;
			continue;
		}
		if (!is_sh)
			continue;
		if (continuing) {
			std::string &command = found[current - 1].steps.back().command;
			command += "\n" + line;
			continuing = continues(command);
		} else if (starts_with(line, "$ ")) {
			if (!current) {
				found.push_back({n, section, {}});
				current = found.size();
			}
			found[current - 1].steps.push_back({line.substr(2), ""});
			continuing = continues(line);
		} else if (current) {
			found[current - 1].steps.back().expected += line + "\n";
		}
	}
	return found;
}

// Keys are new on each call: any key stands for any other.
std::string keys_blanked(const std::string &text)
{
	static const std::regex key("[A-Za-z0-9+/]{43}=");
	return std::regex_replace(text, key, "<key>");
}

// The programs an example may run: the calls, the store, and removing a
// file to show a method's answer without it.
bool allowed_command(const std::string &command)
{
	static const std::set<std::string> programs = {"rpc-host", "uci", "rm"};
	return programs.count(command.substr(0, command.find(' ')));
}

// The package files as "What a router ships" in stored-options.md has them:
// qn_s2s with the text it shows, and the router's own four holding only
// the least it says they hold.
std::vector<std::pair<std::string, std::string>> shipped_packages()
{
	std::string qn_s2s;
	std::istringstream in(read_file(STORED_OPTIONS_DOC));
	bool section = false, shown = false;
	for (std::string line; std::getline(in, line);) {
		if (starts_with(line, "## "))
			section = line == "## What a router ships";
		else if (section && line.ends_with("It holds"))
			shown = true;
		else if (shown && starts_with(line, "    "))
			qn_s2s += line.substr(4) + "\n";
		else if (shown && !line.empty())
			break;
	}
	return {
		{"qn_s2s", qn_s2s},
		{"firewall", "config zone\n\toption name 'wan'\n"},
		{"network", "config interface 'lan'\n"},
		{"dhcp", "config domain 'localhost'\n"},
		{"qnconfig", ""},
	};
}

struct outcome {
	std::string out;
	int status = -1;
};

class MethodsExamples : public ::testing::Test {
protected:
	fs::path dir;

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root for a private mount namespace";
		char tmpl[] = "/tmp/s2s-doc-examples-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}

	void TearDown() override
	{
		if (!dir.empty())
			fs::remove_all(dir);
	}

	// A fresh router under dir/NAME: its /etc and /usr/bin halves, and
	// the programs a caller runs on its PATH.
	fs::path make_router(const std::string &name)
	{
		fs::path r = dir / name;
		for (const char *d : {"etc.upper/config", "etc.upper/init.d", "etc.work", "bin.upper", "bin.work", "path"})
			fs::create_directories(r / d);
		for (const auto &[package, text] : shipped_packages())
			std::ofstream(r / "etc.upper/config" / package) << text;
		fs::permissions(r / "etc.upper/config/qn_s2s", fs::perms::owner_read | fs::perms::owner_write);
		std::ofstream(r / "etc.upper/init.d/qn_s2s") << "#!/bin/sh\n";
		std::ofstream(r / "bin.upper/echo_server") << "#!/bin/sh\n";
		fs::permissions(r / "etc.upper/init.d/qn_s2s", fs::perms::owner_all);
		fs::permissions(r / "bin.upper/echo_server", fs::perms::owner_all);
		// rpc-host as the README runs it, on the module just built, its
		// commands recorded instead of run.
		const char *asan = getenv("ASAN_OPTIONS");
		std::string asan_opts = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
		std::ofstream(r / "path/rpc-host") << "#!/bin/sh\n"
						   << "exec env LD_PRELOAD='" RECORDER_PATH "' S2S_COMMAND_LOG='" << (r / "commands").string()
						   << "' ASAN_OPTIONS='" << asan_opts << "' \\\n"
						   << "\t'" RPC_HOST_PATH "' --module '" MODULE_PATH "' \"$@\"\n";
		fs::permissions(r / "path/rpc-host", fs::perms::owner_all);
		fs::create_symlink(UCI_PATH, r / "path/uci");
		return r;
	}

	size_t recorded = 0; // commands the module started, over all examples

	// Runs the example's commands, one after another, in a router of its own.
	std::vector<outcome> run(const example &ex)
	{
		fs::path r = make_router("router" + std::to_string(ex.line));
		pid_t pid = fork();
		if (pid == 0) {
			if (!enter_private_mount_ns() || !overlay_mount("/etc", r / "etc.upper", r / "etc.work") ||
			    !overlay_mount("/usr/bin", r / "bin.upper", r / "bin.work"))
				_exit(100);
			unsetenv("UCI_CONFIG_DIR");
			const std::string path = "PATH=" + (r / "path").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
			for (size_t i = 0; i < ex.steps.size(); ++i) {
				run_result res = run_program({"/bin/sh", "-c", ex.steps[i].command}, {path});
				std::ofstream(r / ("out." + std::to_string(i))) << res.out;
				std::ofstream(r / ("status." + std::to_string(i))) << res.status;
			}
			_exit(0);
		}
		int st = 0;
		waitpid(pid, &st, 0);
		std::vector<outcome> got(ex.steps.size());
		if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
			ADD_FAILURE() << "cannot set up the router (status " << st << ")";
			return got;
		}
		std::string log = read_file(r / "commands");
		recorded += std::count(log.begin(), log.end(), '\n');
		for (size_t i = 0; i < got.size(); ++i) {
			got[i].out = read_file(r / ("out." + std::to_string(i)));
			got[i].status = std::stoi("0" + read_file(r / ("status." + std::to_string(i))));
		}
		return got;
	}
};

TEST_F(MethodsExamples, EachMethodHasAnExample)
{
	const std::vector<example> examples = examples_of(read_file(METHODS_DOC));
	run_result list = run_program({RPC_HOST_PATH, "--module", MODULE_PATH, "--list"});
	ASSERT_EQ(list.status, 0) << list.err;
	std::istringstream methods(list.out);
	for (std::string method; std::getline(methods, method);) {
		bool shown = false;
		for (const example &ex : examples)
			for (const step &s : ex.steps)
				shown = shown || s.command == "rpc-host " + method || starts_with(s.command, ("rpc-host " + method + " ").c_str());
		EXPECT_TRUE(shown) << "docs/methods.md has no example of " << method;
	}
}

TEST_F(MethodsExamples, EachExampleGivesTheOutputShown)
{
	const std::vector<example> examples = examples_of(read_file(METHODS_DOC));
	ASSERT_FALSE(examples.empty()) << "no example in " << METHODS_DOC;
	for (const example &ex : examples) {
		SCOPED_TRACE("docs/methods.md:" + std::to_string(ex.line) + " (" + ex.section + ")");
		bool runnable = true;
		for (const step &s : ex.steps) {
			if (!allowed_command(s.command)) {
				ADD_FAILURE() << "an example runs only rpc-host, uci and rm, not: " << s.command;
				runnable = false;
			}
		}
		if (!runnable)
			continue;
		std::vector<outcome> got = run(ex);
		for (size_t i = 0; i < ex.steps.size(); ++i) {
			SCOPED_TRACE("$ " + ex.steps[i].command);
			EXPECT_EQ(keys_blanked(got[i].out), keys_blanked(ex.steps[i].expected)) << "it prints:\n" << got[i].out;
			// rpc-host's status says whether the response holds an error
			if (starts_with(ex.steps[i].command, "rpc-host ")) {
				EXPECT_EQ(got[i].status, got[i].out.find("\"err_code\"") == std::string::npos ? 0 : 1);
			}
		}
	}
	// The module's commands went to the recorder, not to this machine.
	EXPECT_GT(recorded, 0u);
}

} // namespace
