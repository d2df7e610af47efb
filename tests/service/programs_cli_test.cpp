/*
 * The programs run as the module's command lines and the service script run
 * them: exit statuses, what goes to which stream, and the echo server
 * serving for real on the loopback interface.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "plan_fixture.h"
#include "private_mounts.h"
#include "run_program.h"
#include "udp_port.h"

namespace {

/* The pids of running echo servers started with this port. */
std::vector<pid_t> servers_on(unsigned port)
{
	std::vector<pid_t> pids;
	std::string want = std::string(ECHO_SERVER_BIN) + '\0' + "-p" + '\0' + std::to_string(port) + '\0';
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		std::string name = entry.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		if (read_file(entry.path() / "cmdline").rfind(want, 0) == 0)
			pids.push_back(static_cast<pid_t>(std::stol(name)));
	}
	return pids;
}

/* Sends text to the port on the loopback address of family and returns the
 * answer; "" when none came. */
std::string echo(int family, unsigned port, const std::string &text)
{
	int s = socket(family, SOCK_DGRAM, 0);
	if (s < 0)
		return "";
	peer_addr to = loopback(family, static_cast<uint16_t>(port));
	sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to.ss), to.len);
	pollfd p{s, POLLIN, 0};
	std::string got;
	if (poll(&p, 1, 3000) == 1) {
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
	bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
	close(s);
	return ok;
}

void expect_usage(const std::vector<std::vector<std::string>> &cases)
{
	for (const auto &argv : cases) {
		SCOPED_TRACE(argv_text(argv));
		run_result r = run_program(argv);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		/* "NAME: REASON", then the synopsis */
		std::string name = std::filesystem::path(argv[0]).filename();
		EXPECT_EQ(r.err.rfind(name + ": ", 0), 0u) << r.err;
		EXPECT_NE(r.err.find("\nusage: " + name + " "), std::string::npos) << r.err;
	}
}

TEST(EchoServer, BadArgumentsGiveUsageAndStatus2)
{
	const std::string bin = ECHO_SERVER_BIN;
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
		for (pid_t pid : servers_on(port))
			kill(pid, SIGKILL);
	}
	unsigned port = free_udp_port();
};

TEST_F(EchoServerRunning, BackgroundReturnsAtOnceAndEchoesBothFamilies)
{
	ASSERT_NE(port, 0u);
	/* The caller waits for the command and for its output streams: both
	 * must come back while the server goes on serving. */
	run_result r = run_program({ECHO_SERVER_BIN, "-p", std::to_string(port), "-f"}, {}, "", 5000);
	EXPECT_TRUE(r.eof_in_time) << "the background server kept the caller's output open";
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(servers_on(port).size(), 1u);

	EXPECT_EQ(echo(AF_INET, port, "ping over IPv4"), "ping over IPv4");
	std::string big(1400, 'x');
	EXPECT_EQ(echo(AF_INET, port, big), big);
	if (ipv6_loopback()) {
		EXPECT_EQ(echo(AF_INET6, port, "ping over IPv6"), "ping over IPv6");
	}

	/* A second server on the same port says so and leaves the first alone. */
	run_result again = run_program({ECHO_SERVER_BIN, "-p", std::to_string(port), "-f"});
	EXPECT_EQ(again.status, 1);
	EXPECT_NE(again.err.find(std::to_string(port)), std::string::npos) << again.err;
	EXPECT_EQ(servers_on(port).size(), 1u);
	EXPECT_EQ(echo(AF_INET, port, "still here"), "still here");
}

TEST(WgShow, BadArgumentsGiveUsageAndStatus2)
{
	const std::string bin = WG_BIN;
	expect_usage({{bin}, {bin, "status"}, {bin, "show", "a", "b"}, {bin, "show", ""}, {bin, "show", "sixteen-chars-xx"}});
}

TEST(WgShow, UnknownInterfaceSaysSoOnStderrOnly)
{
	run_result r = run_program({WG_BIN, "show", "s2snosuch0"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err.rfind("wg: s2snosuch0: ", 0), 0u) << r.err;
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

class TunnelTool : public StoreDir {
protected:
	run_result tool(const std::string &cmd, const std::string &config)
	{
		write("qn_s2s", config);
		return run_program({S2S_TUNNEL_BIN, cmd, "wg1"}, {"UCI_CONFIG_DIR=" + dir});
	}
};

TEST_F(TunnelTool, BadArgumentsGiveUsageAndStatus2)
{
	const std::string bin = S2S_TUNNEL_BIN;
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
		for (const char *cmd : {"check", "up"}) {
			SCOPED_TRACE(std::string(cmd) + " " + c.said);
			run_result bad = tool(cmd, c.config);
			EXPECT_EQ(bad.status, 1);
			EXPECT_EQ(bad.out, "");
			EXPECT_EQ(bad.err, c.said);
		}
	}
}

/* A name that answers inside a peer's allowed IPs, with no other way
 * there, costs only that peer its endpoint: the check passes and says so in
 * one line.  The same address stored as such is a value that cannot work.
 * Run in network and mount namespaces of its own: no routes at all, and
 * the name in a hosts file of the test's. */
TEST_F(TunnelTool, NameAnsweringInsideTheTunnelCostsOnlyItsPeer)
{
	const std::string unshare = "/usr/bin/unshare";
	if (run_program({unshare, "-n", "-m", "true"}).status != 0)
		GTEST_SKIP() << "no namespaces of the test's own here";
	write("hosts", "127.0.0.1 localhost\n192.168.2.9 b.lab\n");
	auto config = [](const char *endpoint) {
		return interface_section("\tlist address '10.76.0.2/24'\n") +
		       peer_section("\toption endpoint '203.0.113.1:51820'\n\tlist allowed_ips '10.76.0.1/32'\n",
				    other_peer_key) +
		       peer_section(std::string("\toption endpoint '") + endpoint +
				    "'\n\tlist allowed_ips '192.168.2.0/24'\n");
	};
	struct {
		const char *endpoint;
		int status;
		std::string said;
	} const cases[] = {
		{"b.lab:51820", 0,
		 "s2s-tunnel: qn_s2s.@peer[1].endpoint: 'b.lab' answers 192.168.2.9:51820, which lies inside the "
		 "tunnel's own prefixes and the router has no other route to it; the peer is set without its endpoint "
		 "until 'b.lab' answers with an address it may send to\n"},
		{"192.168.2.9:51820", 1,
		 "s2s-tunnel: qn_s2s.@peer[1].endpoint: 192.168.2.9 lies inside the tunnel's own prefixes and the "
		 "router has no other route to it: the tunnel could never reach this peer\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.endpoint);
		write("qn_s2s", config(c.endpoint));
		run_result r = run_program({unshare, "-n", "-m", "sh", "-c",
					    "mount --bind \"$0\" /etc/hosts && exec \"$1\" check wg1", dir + "/hosts",
					    S2S_TUNNEL_BIN},
					   {"UCI_CONFIG_DIR=" + dir});
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.err, c.said);
	}
}

TEST_F(TunnelTool, DownOfAnAbsentLinkSucceeds)
{
	run_result r = run_program({S2S_TUNNEL_BIN, "down", "s2snosuch0"});
	EXPECT_EQ(r.status, 0) << r.err;
}

/* /tmp/s2s, where s2s-tunnel keeps its lock and state and the service
 * scripts their pid files, as a local user may have left it before the
 * service first ran: only root's own directory, not open to its group or
 * others, is taken, both by s2s-tunnel (a down of an absent link fails
 * only without its lock) and by the scripts' check.  Each case in a /tmp of
 * the test's own. */
class RunDirectory : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *path : {S2S_TUNNEL_BIN, RUNDIR_SCRIPT}) {
			if (std::string(path).rfind("/tmp/", 0) == 0)
				GTEST_SKIP() << path << " lies under /tmp, which the test mounts over";
		}
		if (!enter_private_mount_ns() || !mount_tmpfs("/tmp", "mode=1777"))
			GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
		mounted = true;
	}
	void TearDown() override
	{
		if (mounted)
			umount2("/tmp", MNT_DETACH);
	}
	bool mounted = false;
};

TEST_F(RunDirectory, OnlyRootsOwnDirectoryIsTaken)
{
	struct {
		const char *name;
		bool (*plant)();
		bool taken;
	} const cases[] = {
		{"not there yet: made", [] { return true; }, true},
		{"root's own, mode 0700", [] { return mkdir("/tmp/s2s", 0700) == 0; }, true},
		{"a link to a directory of root's own, mode 0700",
		 [] { return mkdir("/tmp/real", 0700) == 0 && symlink("/tmp/real", "/tmp/s2s") == 0; }, false},
		{"root's, its group may write",
		 [] { return mkdir("/tmp/s2s", 0700) == 0 && chmod("/tmp/s2s", 0770) == 0; }, false},
		{"another user's, mode 0700",
		 [] { return mkdir("/tmp/s2s", 0700) == 0 && chown("/tmp/s2s", 65534, 65534) == 0; }, false},
	};
	const std::vector<std::string> checks[] = {
		{S2S_TUNNEL_BIN, "down", "s2snosuch0"},
		{"/bin/sh", "-c", ". \"$0\" && lab_log() { echo \"$*\" >&2; } && s2s_run_dir_ok", RUNDIR_SCRIPT},
	};
	for (const auto &c : cases) {
		for (const std::vector<std::string> &check : checks) {
			SCOPED_TRACE(std::string(c.name) + ": " + argv_text(check));
			std::filesystem::remove_all("/tmp/s2s");
			std::filesystem::remove_all("/tmp/real");
			ASSERT_TRUE(c.plant());
			run_result r = run_program(check);
			EXPECT_EQ(r.status, c.taken ? 0 : 1) << r.err;
		}
	}
}

/* The one convention of every program we ship or stand in: -h and --help
 * give the same help on standard output with status 0, --version its name
 * and version; a refused command line gets "NAME: REASON" and then the
 * synopsis (the help's first lines) on standard error, with status 2. */
struct program_case {
	const char *bin;
	std::vector<std::string> help_says; /* each command, the exit status, ... */
	std::vector<std::pair<std::vector<std::string>, std::string>> refusals; /* arguments, reason */
};

std::string name_of(const std::string &bin)
{
	return std::filesystem::path(bin).filename();
}

/* The help up to its first blank line. */
std::string synopsis(const std::string &help)
{
	size_t end = help.find("\n\n");
	return end == std::string::npos ? help : help.substr(0, end + 1);
}

TEST(Programs, OneConventionForHelpVersionAndRefusals)
{
	const program_case programs[] = {
		{RPC_HOST_BIN,
		 {"METHOD", "REQUEST", "--list", "--module PATH", "Exit status: 0"},
		 {{{}, "no method given"}, {{"--bogus"}, "unknown option --bogus"}, {{"-x"}, "unknown option -x"}}},
		{UCI_BIN,
		 {"show", "get PATH", "set PATH=VALUE", "add_list", "delete PATH", "commit", "Exit status: 0"},
		 {{{}, "no command given"},
		  {{"-x"}, "unknown option -x"},
		  {{"-c"}, "option -c needs a value"},
		  {{"frobnicate"}, "unknown command 'frobnicate'"},
		  {{"get"}, "get needs an argument"}}},
		{S2S_TUNNEL_BIN,
		 {"  up ", "  down ", "  check ", "/etc/config/qn_s2s", "Exit status: 0"},
		 {{{}, "no command given"},
		  {{"start", "wg1"}, "unknown command 'start'"},
		  {{"up"}, "up needs an interface name"},
		  {{"up", "wg1;reboot"}, "bad interface name 'wg1;reboot'"}}},
		{S2S_WATCH_BIN,
		 {"check_interval", "max_handshake_age", "Exit status: 0"},
		 {{{}, "no interface given"}, {{"wg1", "wg2"}, "too many arguments"}, {{"-x"}, "bad interface name '-x'"}}},
		{WG_BIN,
		 {"show IFACE", "never shown", "Exit status: 0"},
		 {{{}, "no command given"}, {{"status"}, "unknown command 'status'"}}},
		{ECHO_SERVER_BIN,
		 {"-p PORT", "-f", "Exit status: 0"},
		 {{{}, "no port given (-p PORT)"},
		  {{"-p", "0"}, "bad port '0'"},
		  {{"-p"}, "option -p needs a value"},
		  {{"-x", "-p", "7"}, "unknown option -x"},
		  {{"-p", "7", "extra"}, "unexpected argument 'extra'"}}},
	};
	for (const program_case &c : programs) {
		const std::string name = name_of(c.bin);
		SCOPED_TRACE(name);
		run_result help = run_program({c.bin, "--help"});
		EXPECT_EQ(help.status, 0);
		EXPECT_EQ(help.err, "");
		EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << help.out;
		for (const std::string &said : c.help_says)
			EXPECT_NE(help.out.find(said), std::string::npos) << "help lacks " << said << ":\n" << help.out;
		run_result h = run_program({c.bin, "-h"});
		EXPECT_EQ(h.status, 0);
		EXPECT_EQ(h.out, help.out);

		run_result version = run_program({c.bin, "--version"});
		EXPECT_EQ(version.status, 0);
		EXPECT_EQ(version.err, "");
		EXPECT_EQ(version.out.rfind(name + " (s2s) ", 0), 0u) << version.out;
		EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;

		const std::string usage = synopsis(help.out);
		/* By another path than its own name: messages still name the program. */
		const std::string by_path = std::filesystem::path(c.bin).parent_path().string() + "/./" + name;
		for (const auto &[args, reason] : c.refusals) {
			std::vector<std::string> argv = {by_path};
			argv.insert(argv.end(), args.begin(), args.end());
			SCOPED_TRACE(argv_text(argv));
			run_result r = run_program(argv);
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err.rfind(name + ": " + reason, 0), 0u) << r.err;
			/* one line of reason, then the synopsis */
			EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), usage) << r.err;
		}
	}
}

} // namespace
