/*
 * Runs the rpc-host program as a separate process and checks what a caller can observe: exit
 * status, exact standard output and fragments of standard error. The tests pass argument lists to
 * run_program and compare the run_result that comes back. The sample module's echo_request and
 * fail_missing_file supply the known answers, and its other exports are there to be refused. A
 * fresh temporary directory for each test gives a path where no module exists, and a place to lay
 * out a bin and lib tree for the default module lookup.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

const std::string sample = SAMPLE_MODULE;

struct RpcHost : ::testing::Test {
	std::string dir;

	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so this has to be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/rpc_host_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	run_result run(std::vector<std::string> args, const std::string &input = "")
	{
		// args is a by-value copy, so the caller's list stays without the program path and the
		// table's traces show only the arguments.
		args.insert(args.begin(), RPC_HOST);
		return run_program(args, {}, input);
	}
};

struct exit_case {
	std::vector<std::string> args;
	int status;
	std::string out;			/* exactly */
	std::vector<std::string> err;		/* each must appear on stderr */
};

TEST_F(RpcHost, ExitCodesAndMessages)
{
	const std::string m = "--module";
	const std::string missing = dir + "/none.so";
	// Status 0 goes with a plain response, 1 with a response that holds err_code even though the
	// method returned 0, and 2 with a bad command line, request or module, where standard output
	// stays empty. Responses keep insertion order: b, a, zulu, alpha. In the broken request the
	// second line is a space, "b", a colon, a space and then the brace, which puts the error at
	// column 7.
	const exit_case cases[] = {
		{ { m, sample, "echo_request" }, 0, "{\"zulu\": \"last but one\", \"alpha\": 1}\n", {} },
		{ { m, sample, "echo_request", "{\"b\": [1, {\"c\": null}], \"a\": \"x\"}" }, 0,
		  "{\"b\": [1, {\"c\": null}], \"a\": \"x\", \"zulu\": \"last but one\", \"alpha\": 1}\n", {} },
		{ { m, sample, "fail_missing_file" }, 1,
		  "{\"err_code\": 20001035, \"err_msg\": \"A required file is missing.\"}\n", {} },
		/* The command line. */
		{ {}, 2, "", { "no method given", "usage:" } },
		{ { m }, 2, "", { "--module needs a path" } },
		{ { "--bogus", "echo_request" }, 2, "", { "unknown option --bogus", "usage:" } },
		{ { m, sample, "echo_request", "{}", "{}" }, 2, "", { "too many arguments" } },
		{ { m, sample, "--list", "echo_request" }, 2, "", { "--list takes no method" } },
		/* The request: where in the text it went wrong. */
		{ { m, sample, "echo_request", "{\"a\": 1,\n \"b\": }" }, 2, "",
		  { "request argument is not valid JSON", "line 2, column 7" } },
		{ { m, sample, "echo_request", "" }, 2, "", { "request argument is not valid JSON", "line 1" } },
		{ { m, sample, "echo_request", "[1, 2]" }, 2, "", { "request argument must be a JSON object" } },
		{ { m, sample, "echo_request", "{} trailing" }, 2, "", { "not valid JSON" } },
		/* The module: which file, which method. */
		{ { m, missing, "echo_request" }, 2, "", { "cannot load module " + missing } },
		/* A bare name is a file here, not a search of the library path. */
		{ { m, "libjansson.so.4", "json_object" }, 2, "", { "cannot load module ./libjansson.so.4" } },
		{ { m, sample, "no_such_method" }, 2, "", { sample + " exports no method no_such_method" } },
		/* Found by dlsym, but in a dependency of the module, not in it. */
		{ { m, sample, "json_object" }, 2, "", { "exports no method json_object" } },
		{ { m, sample, "hidden_helper" }, 2, "", { "exports no method hidden_helper" } },
		{ { m, sample, "sample_counter" }, 2, "", { "exports no method sample_counter" } },
		/* Exported but not of the method shape: calling them would trap. */
		{ { m, sample, "set_lan_ip" }, 2, "", { "refusing set_lan_ip" } },
		{ { m, sample, "wg_key_is_zero" }, 2, "", { "refusing wg_key_is_zero" } },
	};
	for (const exit_case &c : cases) {
		SCOPED_TRACE(argv_text(c.args));
		run_result r = run(c.args);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_EQ(r.out, c.out);
		// An empty list leaves standard error unchecked, as in the rows with status 0 and 1.
		for (const std::string &e : c.err)
			EXPECT_NE(r.err.find(e), std::string::npos) << r.err;
		// rfind with position 0 can match only at the very start, so this is a prefix test.
		if (c.status == 2) {
			EXPECT_EQ(r.err.rfind("rpc-host: ", 0), 0u) << r.err;
		}
	}
}

TEST_F(RpcHost, RequestFromStandardInput)
{
	// The input spans three lines but the answer is one line, so the request is parsed and written
	// out again.
	run_result r = run({ "--module", sample, "echo_request", "-" }, "{\n  \"k\": \"v\"\n}\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "{\"k\": \"v\", \"zulu\": \"last but one\", \"alpha\": 1}\n");

	r = run({ "--module", sample, "echo_request", "-" }, "{\n  \"k\": 'v'\n}\n");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("request on standard input is not valid JSON: line 2, column"),
		  std::string::npos) << r.err;

	// Empty input is an error, not an empty object, whereas leaving the request argument out
	// altogether succeeds.
	r = run({ "--module", sample, "echo_request", "-" }, "");
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("request on standard input is not valid JSON"), std::string::npos);
}

TEST_F(RpcHost, ListShowsOnlyTheModulesOwnMethods)
{
	run_result r = run({ "--module", sample, "--list" });
	EXPECT_EQ(r.status, 0) << r.err;
	// An exact match also proves that set_lan_ip and wg_key_is_zero are left out, although both
	// are exported functions.
	EXPECT_EQ(r.out, "echo_request\nfail_missing_file\n");
	EXPECT_EQ(r.err, "");
}

/* Without --module, the module is ../lib/libs2s.so beside the program, not
 * beside the working directory: copy both into a fresh tree and run from
 * elsewhere. */
TEST_F(RpcHost, DefaultModuleIsFoundBesideTheProgram)
{
	ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir + "/lib").c_str(), 0755), 0);
	// copy_file carries the permission bits over, so the copy can still be executed.
	ASSERT_TRUE(std::filesystem::copy_file(RPC_HOST, dir + "/bin/rpc-host"));
	ASSERT_TRUE(std::filesystem::copy_file(sample, dir + "/lib/libs2s.so"));

	// Calls run_program directly because run() would put the original RPC_HOST path in front.
	run_result r = run_program({ dir + "/bin/rpc-host", "--list" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "echo_request\nfail_missing_file\n");

	// With the module gone, the error reveals which path was tried. The expected text keeps the
	// "/bin/../lib" part, so the path must be reported unnormalised.
	ASSERT_EQ(unlink((dir + "/lib/libs2s.so").c_str()), 0);
	r = run_program({ dir + "/bin/rpc-host", "start_wg" });
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find(dir + "/bin/../lib/libs2s.so"), std::string::npos) << r.err;
}

} // namespace
