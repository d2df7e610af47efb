/*
 * Stored values that no method would store, put there with the uci tool
 * behind the methods' backs: a peer's endpoint, key or allowed IP holding a
 * blank, a newline, quotes or 300 characters.  s2s-tunnel refuses each
 * with one line that names the option (a newline in the value would
 * otherwise add a log line of the value's making), and the watcher does
 * not follow such a peer and says why once, on one line too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "endpoint_watch.h"
#include "plan_fixture.h"
#include "run_program.h"

namespace {

struct stored_option {
	const char *name; /* in qn_s2s.@peer[0] */
	const char *good;
	bool watched; /* read by the watcher too */
};

constexpr stored_option options[] = {
	{"endpoint", "203.0.113.2:51820", true},
	{"public_key", peer_key, true},
	{"allowed_ips", "10.9.0.2/32", false},
};

struct hostile_form {
	const char *what;
	std::string (*make)(const std::string &good);
};

const hostile_form forms[] = {
	{"a blank", [](const std::string &g) { return g + " -j ACCEPT"; }},
	{"a newline", [](const std::string &g) { return g + "\nlink del dev wan"; }},
	{"quotes", [](const std::string &g) { return g + "'\"$(reboot)\"'"; }},
	{"300 characters", [](const std::string &g) { return std::string(300 - g.size(), 'a') + g; }},
};

size_t lines(const std::string &s)
{
	return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

class HostileValues : public StoreDir {
protected:
	void SetUp() override
	{
		StoreDir::SetUp();
		savedir = dir + "/.uci";
		ASSERT_EQ(mkdir(savedir.c_str(), 0700), 0);
	}

	/* The package with one good peer, then option set to value by the tool. */
	void store(const char *option, const std::string &value)
	{
		write("qn_s2s", interface_section("\tlist address '10.9.0.1/24'\n") +
					peer_section("\toption endpoint '203.0.113.2:51820'\n"
						     "\tlist allowed_ips '10.9.0.2/32'\n"),
		      0600);
		const std::string path = std::string("qn_s2s.@peer[0].") + option;
		for (const std::vector<std::string> &args :
		     {std::vector<std::string>{"delete", path}, {"set", path + "=" + value}, {"commit", "qn_s2s"}}) {
			std::vector<std::string> argv = {UCI_BIN, "-c", dir, "-P", savedir};
			argv.insert(argv.end(), args.begin(), args.end());
			run_result r = run_program(argv);
			ASSERT_EQ(r.status, 0) << argv_text(argv) << r.err;
		}
	}

	std::string savedir;
};

TEST_F(HostileValues, RefusedWithOneLineNamingTheOption)
{
	for (const stored_option &o : options) {
		for (const hostile_form &f : forms) {
			SCOPED_TRACE(std::string(o.name) + " with " + f.what);
			store(o.name, f.make(o.good));
			const std::string named = std::string("qn_s2s.@peer[0].") + o.name + ": bad value '";

			run_result r = run_program({S2S_TUNNEL_BIN, "check", "wg1"}, {"UCI_CONFIG_DIR=" + dir});
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err.rfind("s2s-tunnel: " + named, 0), 0u) << r.err;
			EXPECT_EQ(lines(r.err), 1u) << r.err;
			EXPECT_LT(r.err.size(), 200u) << r.err;

			if (!o.watched)
				continue;
			watch_settings settings;
			std::vector<watched_peer> peers;
			std::vector<std::string> refused;
			uci_context *ctx = open();
			watch_read_config(ctx, &settings, &peers, &refused);
			qnuci_free(ctx);
			EXPECT_TRUE(peers.empty());
			ASSERT_EQ(refused.size(), 1u);
			EXPECT_EQ(refused[0].rfind("s2s-watch: " + named, 0), 0u) << refused[0];
			EXPECT_EQ(lines(refused[0]), 0u) << refused[0];
			EXPECT_LT(refused[0].size(), 200u) << refused[0];
			/* It crosses from the watcher's reading child as it is. */
			std::vector<std::string> passed;
			ASSERT_TRUE(watch_config_parse(watch_config_text(settings, peers, refused), &settings, &peers,
						       &passed));
			EXPECT_EQ(passed, refused);
		}
	}
}

/* The watcher reads the peers again every round: a refusal is said once
 * for as long as it lasts, and again once it comes back. */
TEST(WatchRefusals, SaidOnceWhileTheyLast)
{
	std::vector<std::string> said_before;
	const std::vector<std::string> one = {"s2s-watch: qn_s2s.@peer[0].endpoint: bad value 'x'"};
	std::string said;
	for (const std::vector<std::string> &round :
	     {one, one, std::vector<std::string>{}, one}) {
		testing::internal::CaptureStderr();
		watch_say_refused(round, &said_before);
		said += testing::internal::GetCapturedStderr();
	}
	EXPECT_EQ(said, one[0] + "\n" + one[0] + "\n");
}

} // namespace
