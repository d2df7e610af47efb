/* start_wg, stop_wg, remove_config and get_status. */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "fixture.h"
#include "methods.h"
#include "uci.h"

using doubles::events;
using doubles::only;
using doubles::plan;

namespace {

// Calls the service methods directly, with doubles that number the store handles and log every
// outside call, and compares both the log and the stored text. events shows a complete run in
// order, while only() picks out the kinds of call a test is about. start_wg and stop_wg differ in
// the enable value and the script's verb, so they share a table. Failures are read from the
// response, since the methods return 0 in those cases too.
const std::string three_peers = "config global 'global'\n\toption enable '1'\n"
				"config interface 'wg1'\n\toption private_key 'k'\n"
				"config peer\n\toption public_key 'a'\n"
				"config peer\n\toption public_key 'b'\n"
				"config peer\n\toption public_key 'c'\n";

// One row for each direction of the switch: the value expected in enable and the command expected
// after fork_exec.
struct switch_case {
	const char *name;
	int (*method)(json_t *, json_t *);
	const char *enable;
	const char *command;
};

const switch_case switches[] = {
	{ "start", start_wg, "1", "sleep 2; /etc/init.d/qn_s2s start" },
	{ "stop", stop_wg, "0", "sleep 2; /etc/init.d/qn_s2s stop" },
};

class Service : public methods_test {};

TEST_F(Service, SwitchStoresThenCommitsSyncsReleasesAndStartsTheScript)
{
	for (const switch_case &c : switches) {
		SCOPED_TRACE(c.name);
		doubles::reset();
		json_ref req, resp;
		EXPECT_EQ(c.method(req, resp), 0);
		EXPECT_EQ(json_object_size(resp), 0u);
		EXPECT_EQ(events, (strings{
			"init h1",
			"exists /etc/config/qn_s2s",
			"exists /etc/init.d/qn_s2s",
			"set h1 qn_s2s.global=global",
			std::string("set h1 qn_s2s.global.enable=") + c.enable,
			"commit h1 qn_s2s",
			"sync",
			"free h1",
			std::string("fork_exec ") + c.command,
		}));
		EXPECT_EQ(get("qn_s2s.global.enable"), c.enable);
	}
}

TEST_F(Service, SwitchRefusesWith35WhenAFileIsMissingAndChangesNothing)
{
	write_file("qn_s2s", three_peers);
	const std::vector<std::string> missing_sets[] = {
		{ "/etc/config/qn_s2s" },
		{ "/etc/init.d/qn_s2s" },
		{ "/etc/config/qn_s2s", "/etc/init.d/qn_s2s" },
	};
	for (const switch_case &c : switches) {
		for (const auto &missing : missing_sets) {
			SCOPED_TRACE(std::string(c.name) + " without " + missing.back());
			doubles::reset();
			plan.missing_files = { missing.begin(), missing.end() };
			json_ref req, resp;
			EXPECT_EQ(c.method(req, resp), 0);
			EXPECT_EQ(error_of(resp), 20001035);
			EXPECT_EQ(member_names(resp), (strings{ "err_code", "err_msg" }));
			EXPECT_EQ(only({ "set", "commit", "sync", "fork_exec" }), strings{});
			EXPECT_EQ(only({ "init", "free" }), (strings{ "init h1", "free h1" }));
			EXPECT_EQ(read_file("qn_s2s"), three_peers);
		}
	}
}

TEST_F(Service, WithoutAStoreHandleServiceMethodsReport36AndStartNothing)
{
	int (*const methods[])(json_t *, json_t *) = { start_wg, stop_wg, remove_config };
	for (auto method : methods) {
		doubles::reset();
		plan.store_fails = true;
		json_ref req, resp;
		EXPECT_EQ(method(req, resp), 0);
		EXPECT_EQ(error_of(resp), 20001036);
		EXPECT_EQ(only({ "fork_exec", "system", "commit" }), strings{});
	}
}

/* A commit the store refuses is answered as not stored, and nothing that
 * depends on it follows: no service started or stopped, no second package
 * changed, no notice. */
TEST_F(Service, ARefusedCommitIsReportedAndWhatDependsOnItIsNotDone)
{
	const std::string cloud = "config cloud_services 's2s'\n\toption name 's2s'\n\toption role 'client'\n";
	struct {
		const char *name;
		int (*method)(json_t *, json_t *);
		const char *refused;
		int refusal;
		strings started;
		const char *enable;   /* stored afterwards */
		int peers;            /* stored afterwards */
		bool cloud_kept;
	} cases[] = {
		{ "start_wg", start_wg, "qn_s2s", -1, {}, "0", 3, true },
		{ "stop_wg with the router's UCI_ERR_IO", stop_wg, "qn_s2s", UCI_ERR_IO, {}, "1", 3, true },
		/* the stop is not stored: the tunnel would come back at boot, so
		 * nothing of it is removed */
		{ "remove_config, its stop refused", remove_config, "h2 qn_s2s", -1, {}, "1", 3, true },
		/* stopped, but the tunnel is still stored: its role stays too */
		{ "remove_config, its removal refused", remove_config, "h1 qn_s2s", -1,
		  { "fork_exec sleep 2; /etc/init.d/qn_s2s stop" }, "0", 3, true },
		{ "remove_config, the role's removal refused", remove_config, "qnconfig", -1,
		  { "fork_exec sleep 2; /etc/init.d/qn_s2s stop" }, "0", 0, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		/* enable is stored as "1"; start_wg's case begins from "0" */
		std::string stored = three_peers;
		if (c.method == start_wg)
			stored.replace(stored.find("'1'"), 3, "'0'");
		write_file("qn_s2s", stored);
		write_file("qnconfig", cloud);
		doubles::reset();
		plan.refused_commits = { c.refused };
		plan.refusal = c.refusal;
		json_ref req, resp;
		EXPECT_EQ(c.method(req, resp), 0);
		EXPECT_EQ(error_of(resp), 20001036);
		EXPECT_EQ(only({ "fork_exec" }), c.started);
		EXPECT_EQ(only({ "init" }).size(), only({ "free" }).size());
		EXPECT_EQ(get("qn_s2s.global.enable"), c.enable);
		EXPECT_EQ(count("qn_s2s.@peer"), c.peers);
		EXPECT_EQ(get("qnconfig.s2s.role").has_value(), c.cloud_kept);
	}
}

TEST_F(Service, RemoveConfigDeletesPeersLastFirstWhileStopWgUsesItsOwnHandle)
{
	write_file("qn_s2s", three_peers);
	json_ref req, resp;
	EXPECT_EQ(remove_config(req, resp), 0);
	EXPECT_EQ(json_object_size(resp), 0u);
	EXPECT_EQ(only({ "init", "count", "delete", "commit", "sync", "free", "fork_exec" }),
		  (strings{
			  "init h1",
			  "init h2",
			  "commit h2 qn_s2s",
			  "sync",
			  "free h2",
			  "fork_exec sleep 2; /etc/init.d/qn_s2s stop",
			  "count h1 qn_s2s.@peer",
			  "delete h1 qn_s2s.@peer[2]",
			  "delete h1 qn_s2s.@peer[1]",
			  "delete h1 qn_s2s.@peer[0]",
			  "delete h1 qn_s2s.wg1",
			  "commit h1 qn_s2s",
			  "delete h1 qnconfig.s2s",
			  "commit h1 qnconfig",
			  "sync",
			  "fork_exec sleep 2; ubus call mqtt notify",
			  "free h1",
		  }));
}

TEST_F(Service, RemoveConfigKeepsGlobalWithEnable0AndTheFirewallRule)
{
	write_file("qn_s2s", three_peers);
	write_file("qnconfig", "config cloud_services 's2s'\n\toption name 's2s'\n\toption role 'client'\n");
	const std::string rule = "config rule 's2s_rule_udp'\n\toption dest_port '800'\n";
	write_file("firewall", rule);
	json_ref req, resp;
	remove_config(req, resp);
	EXPECT_EQ(count("qn_s2s.@peer"), 0);
	EXPECT_EQ(get("qn_s2s.wg1"), std::nullopt);
	EXPECT_EQ(get("qn_s2s.global"), "global");
	EXPECT_EQ(get("qn_s2s.global.enable"), "0");
	EXPECT_EQ(get("qnconfig.s2s"), std::nullopt);
	EXPECT_EQ(read_file("firewall"), rule);
}

TEST_F(Service, RemoveConfigGoesOnWhenStopWgRefuses)
{
	write_file("qn_s2s", three_peers);
	plan.missing_files = { "/etc/init.d/qn_s2s" };
	json_ref req, resp;
	remove_config(req, resp);
	EXPECT_EQ(error_of(resp), 20001035);
	EXPECT_EQ(only({ "fork_exec" }), strings{ "fork_exec sleep 2; ubus call mqtt notify" });
	EXPECT_EQ(count("qn_s2s.@peer"), 0);
	EXPECT_EQ(get("qn_s2s.wg1"), std::nullopt);
	EXPECT_EQ(get("qn_s2s.global.enable"), "1");
}

TEST_F(Service, RemoveConfigWithoutPeersDeletesNoPeer)
{
	json_ref req, resp;
	remove_config(req, resp);
	EXPECT_EQ(only({ "delete" }), (strings{ "delete h1 qn_s2s.wg1", "delete h1 qnconfig.s2s" }));
}

TEST_F(Service, GetStatusHoldsAtMost4095BytesOfUtf8TextInWholeLines)
{
	const std::string table = "interface: wg1\n  listening port: 51820\n";
	const std::string long_text(5000, 'x');
	/* A peer block per line pair, past the limit: the text ends after the
	 * last whole line, never inside a key. */
	std::string peers;
	for (int i = 0; peers.size() < 5000; i++)
		peers += "peer: EUyVI3tZDBG3UbLmwgE" + std::to_string(i) + "xxxxxxxxxxxxxxxxxxxx=\n  allowed ips: 10.0.0.0/24\n";
	const std::string peers_kept = peers.substr(0, peers.rfind('\n', 4094) + 1);
	const std::string exact = std::string(4094, 'z') + "\n";
	/* Cut inside a two-byte character, on a line that does not end: the
	 * line goes with it. */
	const std::string split = std::string(2000, 'y') + "\n" + std::string(2094, 'y') + "\xc3\xa9tail";
	struct {
		const char *name;
		bool fails;
		std::string output;
		std::string status;
	} cases[] = {
		{ "table", false, table, table },
		{ "no output", false, "", "" },
		{ "cannot start", true, "", "" },
		{ "one long line", false, long_text, "" },
		{ "peers past the limit", false, peers, peers_kept },
		{ "exactly the limit", false, exact, exact },
		{ "split character", false, split, split.substr(0, 2001) },
		/* Bytes that start no character are shown as '?', the rest kept. */
		{ "stray bytes", false, "peer: \xff\xfe ok\n", "peer: ?? ok\n" },
		{ "overlong and surrogate", false, "a\xc0\x80" "b\xed\xa0\x80" "c", "a??b???c" },
		{ "whole characters", false, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91",
		  "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91" },
		{ "cut at the end of the output", false, "ok \xe2\x82", "ok " },
		{ "zero byte", false, std::string("up\0down", 7), "up" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		doubles::reset();
		plan.query_fails = c.fails;
		plan.query_output = c.output;
		json_ref req, resp;
		EXPECT_EQ(get_status(req, resp), 0);
		EXPECT_EQ(member_names(resp), strings{ "status" });
		EXPECT_EQ(json_string_value(json_object_get(resp, "status")), c.status);
		EXPECT_EQ(only({ "query" }), strings{ "query wg show wg1 size=4097" });
	}
}

} // namespace
