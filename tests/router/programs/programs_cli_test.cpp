// The programs run as the module's command lines and the service script run
// them: exit statuses, what goes to which stream, and the echo server
// serving for real on the loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "plan_fixture.h"
#include "run_program.h"
#include "udp_port.h"

namespace {

// The pids of running echo servers started with this port.
std::vector<pid_t> servers_on(unsigned port)
{
	std::vector<pid_t> pids;
	// The kernel exposes a command line in /proc with a NUL after each argument. The final NUL
	// keeps port 80 from matching 8080. The characters are added as '\0' because a "\0" literal
	// would append nothing. Servers must be started with -p as their first argument to be found.
	std::string want = std::string(ECHO_SERVER_BIN) + '\0' + "-p" + '\0' + std::to_string(port) + '\0';
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		std::string name = entry.path().filename();
		// Only all-digit names in /proc are processes.
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		// Tests a prefix, so later arguments such as -f do not matter.
		if (read_file(entry.path() / "cmdline").rfind(want, 0) == 0)
			pids.push_back(static_cast<pid_t>(std::stol(name)));
	}
	return pids;
}

// Sends text to the port on the loopback address of family and returns the
// answer; "" when none came.
std::string echo(int family, unsigned port, const std::string &text)
{
	int s = socket(family, SOCK_DGRAM, 0);
	if (s < 0)
		return "";
	peer_addr to = loopback(family, static_cast<uint16_t>(port));
	sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to.ss), to.len);
	// UDP gives no sign that nobody is answering, so the wait is bounded at 3 seconds and a
	// missing server yields "" instead of a hang.
	pollfd p{s, POLLIN, 0};
	std::string got;
	if (poll(&p, 1, 3000) == 1) {
		// Larger than the 1400-byte message sent below; recv would cut off a longer datagram and
		// drop the rest.
		char buf[2048];
		ssize_t n = recv(s, buf, sizeof buf, 0);
		if (n > 0)
			got.assign(buf, static_cast<size_t>(n));
	}
	close(s);
	return got;
}

bool ipv6_loopback()
{
	int s = socket(AF_INET6, SOCK_DGRAM, 0);
	if (s < 0)
		return false;
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	// Binding is the real test, since a socket can often be created even when the loopback
	// interface has no IPv6 address. The port is left at 0, so the kernel picks a free one and no
	// running server can interfere.
	bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
	close(s);
	return ok;
}

// Here each list includes the program path. The wording of the message is not checked, only that
// there is one and that it goes to standard error.
void expect_usage(const std::vector<std::vector<std::string>> &cases)
{
	for (const auto &argv : cases) {
		SCOPED_TRACE(argv_text(argv));
		run_result r = run_program(argv);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_FALSE(r.err.empty());
	}
}

TEST(EchoServer, BadArgumentsGiveUsageAndStatus2)
{
	const std::string bin = ECHO_SERVER_BIN;
	// "00" is zero in another spelling, 65536 is one past the largest port, and the twenty nines
	// overflow 64 bits. "80a", "+80" and " 80" are forms that strtol would accept at least in
	// part, so the program has to be stricter.
	expect_usage({{bin},
		      {bin, "-f"},
		      {bin, "-p"},
		      {bin, "-p", ""},
		      {bin, "-p", "0"},
		      {bin, "-p", "00"},
		      {bin, "-p", "65536"},
		      {bin, "-p", "99999999999999999999"},
		      {bin, "-p", "80a"},
		      {bin, "-p", "+80"},
		      {bin, "-p", " 80"},
		      {bin, "-p", "-1"},
		      {bin, "-x", "-p", "7"},
		      {bin, "-p", "7", "extra"}});
}

class EchoServerRunning : public ::testing::Test {
protected:
	void TearDown() override
	{
		// A background server outlives the command that started it, so it is found again by its
		// command line and killed, even when an assertion ended the test early.
		for (pid_t pid : servers_on(port))
			kill(pid, SIGKILL);
	}
	// Chosen anew for each test, before its body runs; the test treats 0 as failure to find a
	// port.
	unsigned port = free_udp_port();
};

TEST_F(EchoServerRunning, BackgroundReturnsAtOnceAndEchoesBothFamilies)
{
	ASSERT_NE(port, 0u);
	// The caller waits for the command and for its output streams: both
	// must come back while the server goes on serving.
	run_result r = run_program({ECHO_SERVER_BIN, "-p", std::to_string(port), "-f"}, {}, "", 5000);
	// Checked apart from the status: a background process that inherited the output pipes would
	// hold them open after the command itself had exited.
	EXPECT_TRUE(r.eof_in_time) << "the background server kept the caller's output open";
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(servers_on(port).size(), 1u);

	// Sent once, with no retry, so the socket must already be bound when the starting command
	// returns.
	EXPECT_EQ(echo(AF_INET, port, "ping over IPv4"), "ping over IPv4");
	std::string big(1400, 'x');
	EXPECT_EQ(echo(AF_INET, port, big), big);
	if (ipv6_loopback()) {
		EXPECT_EQ(echo(AF_INET6, port, "ping over IPv6"), "ping over IPv6");
	}

	// A second server on the same port says so and leaves the first alone.
	run_result again = run_program({ECHO_SERVER_BIN, "-p", std::to_string(port), "-f"});
	// Status 1 marks a failure at run time, as opposed to 2 for bad arguments.
	EXPECT_EQ(again.status, 1);
	EXPECT_NE(again.err.find(std::to_string(port)), std::string::npos) << again.err;
	// The failed start must not leave a second process behind.
	EXPECT_EQ(servers_on(port).size(), 1u);
	EXPECT_EQ(echo(AF_INET, port, "still here"), "still here");
}

TEST(WgShow, BadArgumentsGiveUsageAndStatus2)
{
	const std::string bin = WG_BIN;
	// The last name is 16 characters long, one more than Linux allows, because the 16-byte
	// interface name field includes the terminating NUL.
	expect_usage({{bin}, {bin, "status"}, {bin, "show", "a", "b"}, {bin, "show", ""}, {bin, "show", "sixteen-chars-xx"}});
}

TEST(WgShow, UnknownInterfaceSaysSoOnStderrOnly)
{
	// The name is short enough to be valid, so the run gets past the argument check and fails at
	// the lookup.
	run_result r = run_program({WG_BIN, "show", "s2snosuch0"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err.rfind("wg: s2snosuch0: ", 0), 0u) << r.err;
	// Exactly one newline, so the message is a single line with no usage text after it.
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

class TunnelTool : public StoreDir {
protected:
	run_result tool(const std::string &cmd, const std::string &config)
	{
		write("qn_s2s", config);
		// The program reads the fixture's directory instead of the system configuration. The
		// interface is fixed, so config needs a section named wg1.
		return run_program({S2S_TUNNEL_BIN, cmd, "wg1"}, {"UCI_CONFIG_DIR=" + dir});
	}
};

TEST_F(TunnelTool, BadArgumentsGiveUsageAndStatus2)
{
	const std::string bin = S2S_TUNNEL_BIN;
	// Rejected names include one with a shell metacharacter, one that looks like an option and one
	// of 16 characters, which is too long.
	expect_usage({{bin},
		      {bin, "up"},
		      {bin, "start", "wg1"},
		      {bin, "up", "wg1", "extra"},
		      {bin, "up", "wg1;reboot"},
		      {bin, "down", "-wg1"},
		      {bin, "check", "abcdefghijklmnop"}});
}

TEST_F(TunnelTool, CheckAndUpRefuseBadValueBeforeTouchingTheKernel)
{
	// Ends inside the interface section, so an option line appended to it belongs to wg1, while
	// appended "config peer" text starts a new section.
	const std::string good = "config interface 'wg1'\n"
				 "\toption private_key '0FZQWIGkXngFzblTC7B8NlspIyxf/o06M43SgijgXWA='\n"
				 "\tlist address '10.9.0.1/24'\n";
	run_result ok = tool("check", good);
	EXPECT_EQ(ok.status, 0) << ok.err;
	EXPECT_EQ(ok.out + ok.err, "");

	const std::string peer = "config peer\n\toption public_key '" + std::string(peer_key) + "'\n";
	struct {
		std::string config;
		const char *said;
	} bad_cases[] = {
		{good + "\toption listen_port '51820x'\n",
		 "s2s-tunnel: qn_s2s.wg1.listen_port: bad value '51820x' (expected a port number 0 to 65535)\n"},
		{good + peer + peer,
		 "s2s-tunnel: qn_s2s.@peer[1].public_key: is the same key as qn_s2s.@peer[0].public_key\n"},
		{good + "config peer\n\toption public_key '" + own_public_key + "'\n",
		 "s2s-tunnel: qn_s2s.@peer[0].public_key: is the tunnel's own public key (of "
		 "qn_s2s.wg1.private_key)\n"},
	};
	for (const auto &c : bad_cases) {
		// Both commands must give the same complaint. The whole of standard error is compared, so
		// any further message, for instance from an attempted kernel change, would fail the test.
		for (const char *cmd : {"check", "up"}) {
			SCOPED_TRACE(std::string(cmd) + " " + c.said);
			run_result bad = tool(cmd, c.config);
			EXPECT_EQ(bad.status, 1);
			EXPECT_EQ(bad.out, "");
			EXPECT_EQ(bad.err, c.said);
		}
	}
}

TEST_F(TunnelTool, DownOfAnAbsentLinkSucceeds)
{
	// Runs without tool(), which would write a configuration and name wg1; taking a link down must
	// work with neither.
	run_result r = run_program({S2S_TUNNEL_BIN, "down", "s2snosuch0"});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Every program we ship or stand in answers --help with its usage on
// standard output and status 0: the same text a bad command line gets on
// standard error with status 2.
TEST(Programs, HelpIsTheUsageOnStandardOutput)
{
	const char *const programs[] = {RPC_HOST_BIN, UCI_BIN, S2S_TUNNEL_BIN, S2S_WATCH_BIN, WG_BIN, ECHO_SERVER_BIN};
	for (const char *bin : programs) {
		SCOPED_TRACE(bin);
		run_result help = run_program({bin, "--help"});
		EXPECT_EQ(help.status, 0);
		EXPECT_EQ(help.err, "");
		// The usage must name the program by the file name it is run under.
		std::string name = std::filesystem::path(bin).filename();
		EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << help.out;

		run_result bad = run_program({bin});
		EXPECT_EQ(bad.status, 2);
		// An error line may come before the usage, so only the end is compared. An empty help text
		// would pass this check, which is why its opening is tested above.
		EXPECT_TRUE(bad.err.ends_with(help.out)) << bad.err;
	}
}

} // namespace
