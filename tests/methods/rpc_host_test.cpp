/*
 * Every method once through rpc-host and the built libs2s.so, as the
 * router's daemon calls them: by exported name, with a request and a fresh
 * response, the response printed in the order the method filled it.
 *
 * Each call runs in a mount namespace of its own in which /etc and /usr/bin
 * are overlays whose writable halves live in the test's directory, so the
 * module finds /etc/config/qn_s2s, /etc/init.d/qn_s2s and
 * /usr/bin/echo_server at the paths it uses and the real store writes to
 * /etc/config, while this machine's own files stay untouched.  Commands are
 * recorded by a preloaded library and never run.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "command_log.h"
#include "file_text.h"
#include "private_mounts.h"
#include "udp_port.h"
#include "wgctl_api.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// Forks one child for a method call, lets it become rpc-host, and gathers exit status, printed
// response and recorded commands into a call_result. Calls share nothing in memory: what one
// leaves for the next is the configuration under the test's directory, so the order of calls in
// the lifecycle test matters. The tests check the response and commands first and then read the
// stored packages from outside the namespace.
struct call_result {
	int status = -1;   /* rpc-host's exit status */
	std::string out;   /* the printed response */
	strings commands;  /* what the module started, in order */
};

class RpcHostModule : public ::testing::Test {
protected:
	// Stays empty until mkdtemp has succeeded, which is how TearDown knows whether there is
	// anything to remove.
	fs::path dir;

	// The writable half of the /etc overlay. What the module writes below /etc lands here, where
	// the parent can read it without entering the child's mounts.
	fs::path etc() const { return dir / "etc.upper"; }
	fs::path config(const std::string &package) const { return etc() / "config" / package; }

	void SetUp() override
	{
		// googletest still runs TearDown after a skip, with dir empty.
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root for a private mount namespace";
		char tmpl[] = "/tmp/s2s-rpc-host-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		// overlayfs wants the work directory on the same file system as its upper one, so each
		// pair is made side by side below dir.
		for (const char *d : { "etc.upper/config", "etc.upper/init.d", "etc.work", "bin.upper",
				       "bin.work" })
			fs::create_directories(dir / d);
		// Empty packages hide any of the same name on this machine, so its own settings can't show
		// through the overlay. Three of them get their starting content just below.
		for (const char *p : { "qn_s2s", "qnconfig", "firewall", "network", "dhcp" })
			std::ofstream(config(p)) << "";
		std::ofstream(config("qn_s2s")) << "config global 'global'\n\toption enable '0'\n";
		std::ofstream(config("network")) << "config interface 'lan'\n\toption ipaddr '192.168.1.1'\n";
		std::ofstream(config("dhcp")) << "config domain 'localhost'\n\toption ip '192.168.1.1'\n";
		std::ofstream(etc() / "init.d" / "qn_s2s") << "#!/bin/sh\n";
		std::ofstream(dir / "bin.upper" / "echo_server") << "#!/bin/sh\n";
		fs::permissions(etc() / "init.d" / "qn_s2s", fs::perms::owner_all);
		fs::permissions(dir / "bin.upper" / "echo_server", fs::perms::owner_all);
	}

	void TearDown() override
	{
		if (!dir.empty())
			fs::remove_all(dir);
	}

	/* Runs rpc-host METHOD REQUEST in the test's router; prepare, when
	 * given, runs in the router's mount namespace just before. */
	call_result call(const char *method, const std::string &request,
			 const std::string &status_text = "", const std::function<bool()> &prepare = {})
	{
		const fs::path out = dir / "out", log = dir / "commands";
		fs::remove(log);
		pid_t pid = fork();
		if (pid == 0) {
			if (!enter_private_mount_ns() ||
			    !overlay_mount("/etc", etc(), dir / "etc.work") ||
			    !overlay_mount("/usr/bin", dir / "bin.upper", dir / "bin.work"))
				_exit(100);
			if (prepare && !prepare())
				_exit(103);
			int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (fd < 0 || dup2(fd, 1) < 0)
				_exit(101);
			setenv("LD_PRELOAD", RECORDER_PATH, 1);
			/* In a sanitizer build the recorder comes before the runtime. */
			const char *asan = getenv("ASAN_OPTIONS");
			std::string asan_opts = std::string(asan ? asan : "") +
						(asan && *asan ? ":" : "") + "verify_asan_link_order=0";
			setenv("ASAN_OPTIONS", asan_opts.c_str(), 1);
			setenv("S2S_COMMAND_LOG", log.c_str(), 1);
			setenv("S2S_STATUS_TEXT", status_text.c_str(), 1);
			unsetenv("UCI_CONFIG_DIR");
			execl(RPC_HOST_PATH, "rpc-host", "--module", MODULE_PATH, method, request.c_str(),
			      (char *)nullptr);
			_exit(102);
		}
		call_result r;
		int st = 0;
		waitpid(pid, &st, 0);
		r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 200;
		r.out = read_file(out);
		r.commands = recorded_commands(log);
		return r;
	}
};

/* The router's store keeps a package file's mode, and firmwares ship
 * /etc/config/qn_s2s readable by all: the module itself makes the file
 * private before it commits a key into it, and keeps the owner's bits. */
TEST_F(RpcHostModule, AKeyIsCommittedOnlyIntoAnOwnerOnlyFile)
{
	struct {
		const char *method, *request;
	} const cases[] = {
		{ "generate_wg_genkey", "{}" },
		{ "set_config", R"({"interface": {"address": [], "private_key": "K"}, "peer": []})" },
		{ "set_config", R"({"interface": {"address": []}, "peer": [{"preshared_key": "S"}]})" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.request);
		fs::permissions(config("qn_s2s"), fs::perms(0644));
		call_result r = call(c.method, c.request);
		ASSERT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(r.out.find("err_code"), std::string::npos) << r.out;
		struct stat st;
		ASSERT_EQ(stat(config("qn_s2s").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0600u);
	}
}

TEST_F(RpcHostModule, EachMethodByItsExportedNameOverATunnelLifecycle)
{
	/* The key pair first, so the configuration below keeps its private key. */
	call_result key = call("generate_wg_genkey", "{}");
	ASSERT_EQ(key.status, 0) << key.out;
	json_t *resp = json_loads(key.out.c_str(), 0, nullptr);
	ASSERT_NE(resp, nullptr) << key.out;
	ASSERT_EQ(json_object_size(resp), 1u);
	const std::string pub = json_string_value(json_object_get(resp, "public_key"));
	json_decref(resp);
	const std::string stored = read_file(config("qn_s2s"));
	size_t at = stored.find("option private_key '");
	ASSERT_NE(at, std::string::npos) << stored;
	std::string priv_text = stored.substr(at + 20, 44);
	wg_key_bytes priv, pubkey;
	wg_key_text pub_text;
	ASSERT_EQ(wg_key_from_base64(priv, priv_text.c_str()), 0);
	wg_generate_public_key(pubkey, priv);
	wg_key_to_base64(pub_text, pubkey);
	EXPECT_EQ(pub, pub_text);
	EXPECT_EQ(key.out.find(priv_text), std::string::npos);

	call_result apply = call("set_config", R"({"interface": {"address": ["10.0.0.1/24"]},
		"peer": [{"public_key": "P", "endpoint": "198.51.100.2:51820",
			  "allowed_ips": ["10.1.0.0/16"]}],
		"restart": true, "lan_ip": "fd00:0:0::0001"})");
	EXPECT_EQ(apply.status, 0) << apply.out;
	EXPECT_EQ(apply.out, "{}\n");
	/* No board model here, so the switch is reset at once. */
	EXPECT_EQ(apply.commands, (strings{
		"fork_exec\tsleep 2; /etc/init.d/qn_s2s start",
		"system\trm /tmp/dhcp.leases",
		"switch_reset",
		"fork_exec\tsleep 1; /etc/init.d/network restart; /etc/init.d/qn_tertf restart",
		"fork_exec\tsleep 15; /etc/init.d/dnsmasq restart",
		"fork_exec\tsleep 2; ubus call mqtt connnect",
	})) << apply.out;
	const std::string tunnel = read_file(config("qn_s2s"));
	EXPECT_NE(tunnel.find("option enable '1'"), std::string::npos) << tunnel;
	EXPECT_NE(tunnel.find("option private_key '" + priv_text + "'"), std::string::npos) << tunnel;
	EXPECT_NE(tunnel.find("option keepalive '25'"), std::string::npos) << tunnel;
	EXPECT_NE(read_file(config("qnconfig")).find("option role 'client'"), std::string::npos);
	EXPECT_NE(read_file(config("network")).find("option ipaddr 'fd00::1'"), std::string::npos)
		<< read_file(config("network"));
	EXPECT_NE(read_file(config("dhcp")).find("option ip 'fd00::1'"), std::string::npos);

	call_result status = call("get_status", "{}", "interface: wg1\n");
	EXPECT_EQ(status.status, 0);
	EXPECT_EQ(status.out, "{\"status\": \"interface: wg1\\n\"}\n");
	EXPECT_EQ(status.commands, strings{ "popen\twg show wg1" });

	call_result echo = call("enable_echo_server", R"({"port": "800"})");
	EXPECT_EQ(echo.status, 0) << echo.out;
	EXPECT_EQ(echo.commands.size(), 3u);
	EXPECT_EQ(echo.commands.at(0), "system\tS2S_ECHO_SERVER=1 /usr/bin/echo_server -p 800 -f");
	EXPECT_NE(read_file(config("firewall")).find("option dest_port '800'"), std::string::npos);

	call_result stop = call("stop_wg", "{}");
	EXPECT_EQ(stop.status, 0) << stop.out;
	EXPECT_EQ(stop.commands, strings{ "fork_exec\tsleep 2; /etc/init.d/qn_s2s stop" });
	EXPECT_NE(read_file(config("qn_s2s")).find("option enable '0'"), std::string::npos);

	call_result start = call("start_wg", "{}");
	EXPECT_EQ(start.status, 0) << start.out;
	EXPECT_EQ(start.commands, strings{ "fork_exec\tsleep 2; /etc/init.d/qn_s2s start" });

	call_result remove = call("remove_config", "{}");
	EXPECT_EQ(remove.status, 0) << remove.out;
	EXPECT_EQ(remove.commands, (strings{ "fork_exec\tsleep 2; /etc/init.d/qn_s2s stop",
					     "fork_exec\tsleep 2; ubus call mqtt notify" }));
	const std::string left = read_file(config("qn_s2s"));
	EXPECT_NE(left.find("option enable '0'"), std::string::npos) << left;
	EXPECT_EQ(left.find("peer"), std::string::npos) << left;
	EXPECT_EQ(left.find("wg1"), std::string::npos) << left;
	EXPECT_EQ(read_file(config("qnconfig")).find("s2s"), std::string::npos);
	EXPECT_NE(read_file(config("firewall")).find("s2s_rule_udp"), std::string::npos);
}

TEST_F(RpcHostModule, ErrorsPrintAsThePairInTheOrderEachExitInsertsIt)
{
	call_result unsafe = call("set_config", R"x({"interface": {"address": ["$(reboot)"]}, "peer": []})x");
	EXPECT_EQ(unsafe.status, 1);
	EXPECT_EQ(unsafe.out.rfind("{\"err_msg\": \"", 0), 0u) << unsafe.out;
	EXPECT_NE(unsafe.out.find("\"err_code\": 20001013}"), std::string::npos) << unsafe.out;

	call_result port = call("enable_echo_server", R"({"port": "65535"})");
	EXPECT_EQ(port.status, 1);
	EXPECT_EQ(port.out.rfind("{\"err_code\": 20001012, \"err_msg\": \"", 0), 0u) << port.out;
	EXPECT_EQ(port.commands, strings{});

	fs::remove(config("qn_s2s"));
	call_result missing = call("set_config", R"({"interface": {"address": []}, "peer": []})");
	EXPECT_EQ(missing.status, 1);
	EXPECT_EQ(missing.out.rfind("{\"err_code\": 20001035, \"err_msg\": \"", 0), 0u) << missing.out;
	EXPECT_FALSE(fs::exists(config("qn_s2s")));
}

/* The store lock's directory as the test's router has it: a tmpfs of its
 * own over /tmp/s2s, with the given mount options (owner and mode). */
bool lock_dir(const std::string &options)
{
	if (mkdir("/tmp/s2s", 0700) != 0 && errno != EEXIST)
		return false;
	return mount("tmpfs", "/tmp/s2s", "tmpfs", 0, options.c_str()) == 0;
}

/* A lock directory or file that another user could have planted, or a lock
 * held the whole time by someone else: the method waits at most a few
 * seconds, then answers 20001037 and stores nothing. */
TEST_F(RpcHostModule, AStoreLockThatIsNotOursOrNotFreeIsRefusedInBoundedTime)
{
	struct {
		const char *name;
		std::function<bool()> prepare;
	} cases[] = {
		{ "a directory others may write to", [] { return lock_dir("mode=1777"); } },
		{ "another user's directory", [] { return lock_dir("mode=0700,uid=65534"); } },
		{ "a lock file that is a link",
		  [] { return lock_dir("mode=0700") && symlink("/etc/config/qn_s2s", "/tmp/s2s/store.lock") == 0; } },
		{ "a lock file others may open",
		  [] {
			  int fd = -1;
			  bool ok = lock_dir("mode=0700") &&
				    (fd = open("/tmp/s2s/store.lock", O_CREAT | O_WRONLY, 0666)) >= 0 &&
				    fchmod(fd, 0666) == 0;
			  if (fd >= 0)
				  close(fd);
			  return ok;
		  } },
		/* rpc-host inherits a descriptor that holds it. */
		{ "a lock held all the time",
		  [] {
			  int fd = -1;
			  return lock_dir("mode=0700") &&
				 (fd = open("/tmp/s2s/store.lock", O_CREAT | O_RDWR, 0600)) >= 0 &&
				 flock(fd, LOCK_EX) == 0;
		  } },
	};
	const std::string before = read_file(config("qn_s2s"));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		call_result r = call("generate_wg_genkey", "{}", "", c.prepare);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out.rfind("{\"err_code\": 20001037, \"err_msg\": \"", 0), 0u) << r.out;
		EXPECT_EQ(read_file(config("qn_s2s")), before);
	}
	/* The control: a lock directory of root's own with nothing in it. */
	call_result fresh = call("generate_wg_genkey", "{}", "", [] { return lock_dir("mode=0700"); });
	EXPECT_EQ(fresh.status, 0) << fresh.out;
	EXPECT_NE(read_file(config("qn_s2s")), before);
}

/* Starts the program at path with argv, and with extra_env added to this
 * process's environment, in the background; its pid. */
pid_t spawn(const std::string &path, const strings &argv, const strings &extra_env = {})
{
	pid_t pid = fork();
	if (pid == 0) {
		std::vector<char *> args, env;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		for (char **e = environ; *e; e++)
			env.push_back(*e);
		for (const std::string &e : extra_env)
			env.push_back(const_cast<char *>(e.c_str()));
		env.push_back(nullptr);
		setpgid(0, 0);
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		execve(path.c_str(), args.data(), env.data());
		_exit(127);
	}
	return pid;
}

bool alive(pid_t pid)
{
	char exe[4096];
	return readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe) > 0;
}

/* The live processes whose program is the file at path, but for those in
 * except. */
std::vector<pid_t> running(const fs::path &path, const std::vector<pid_t> &except = {})
{
	std::vector<pid_t> found;
	DIR *proc = opendir("/proc");
	while (struct dirent *de = proc ? readdir(proc) : nullptr) {
		pid_t pid = (pid_t)atoi(de->d_name);
		char exe[4096];
		ssize_t n = pid > 0 ? readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) : -1;
		if (n <= 0)
			continue;
		exe[n] = '\0';
		if (exe == path.string() && std::find(except.begin(), except.end(), pid) == except.end())
			found.push_back(pid);
	}
	if (proc)
		closedir(proc);
	return found;
}

/* The echo server installed as a link to the real program or as a wrapper
 * script that runs it: each server started as /usr/bin/echo_server (by
 * hand through the link, or by the module's own start line through either
 * wrapper) is killed by the next call; processes that only name the path,
 * run the linked program under another name, or carry an environment entry
 * that merely begins with the module's mark, are not. */
TEST_F(RpcHostModule, EveryServerStartedAsThePathIsKilledHoweverItIsInstalled)
{
	const fs::path real = dir / "echo_server.real";
	fs::copy_file(ECHO_SERVER_PATH, real);
	fs::permissions(real, fs::perms::owner_all);
	const fs::path installed = dir / "bin.upper" / "echo_server";
	const fs::path sleep_program = fs::canonical("/bin/sleep");
	call_result first = call("enable_echo_server", R"({"port": "800"})");
	ASSERT_FALSE(first.commands.empty());
	const std::string start_line = first.commands.at(0).substr(first.commands.at(0).find('\t') + 1);

	enum class how { link_by_hand, wrapper_exec, wrapper_no_exec };
	for (how h : { how::link_by_hand, how::wrapper_exec, how::wrapper_no_exec }) {
		SCOPED_TRACE((int)h);
		/* Ports of their own each round: a server killed in the round
		 * before may not have let go of its port yet. */
		const std::string port = std::to_string(free_udp_port()), other_port = std::to_string(free_udp_port());
		ASSERT_NE(port, other_port);
		fs::remove(installed);
		if (h == how::link_by_hand) {
			fs::create_symlink(real, installed);
		} else {
			std::ofstream(installed) << "#!/bin/sh\n" << (h == how::wrapper_exec ? "exec " : "")
						 << real.string() << " -p " << port << "\n";
			fs::permissions(installed, fs::perms::owner_all);
		}
		const fs::path pids = dir / "bystanders";
		call_result r = call("enable_echo_server", R"({"port": "900"})", "", [&] {
			std::ofstream out(pids);
			/* the path as another program's name, in a command, and
			 * the linked program under another name */
			out << spawn("/bin/sh", { "/usr/bin/echo_server", "-c", "sleep 300; :" }) << "\n"
			    << spawn("/bin/sh", { "sh", "-c", "sleep 300; : /usr/bin/echo_server" }) << "\n"
			    << spawn(real, { "other_name", "-p", other_port }) << "\n";
			/* and a process whose entry only starts like the mark */
			pid_t marked = spawn(sleep_program, { "sleep", "300" }, { "S2S_ECHO_SERVER=10" });
			out << marked << "\n";
			if (h == how::link_by_hand)
				spawn("/usr/bin/echo_server", { "/usr/bin/echo_server", "-p", port });
			else
				spawn("/bin/sh", { "sh", "-c", start_line });
			/* Until the server runs the real program, and the marked
			 * process its own, environment and all. */
			auto sleeping = [&] {
				std::vector<pid_t> pids = running(sleep_program);
				return std::find(pids.begin(), pids.end(), marked) != pids.end();
			};
			for (int i = 0; i < 500 && (running(real).size() < 2 || !sleeping()); i++)
				usleep(10000);
			return true;
		});
		EXPECT_EQ(r.status, 0) << r.out;
		std::vector<pid_t> bystanders;
		std::istringstream in(read_file(pids));
		for (pid_t pid; in >> pid;)
			bystanders.push_back(pid);
		ASSERT_EQ(bystanders.size(), 4u);
		EXPECT_EQ(running(real, bystanders), std::vector<pid_t>{});
		for (pid_t pid : bystanders) {
			EXPECT_TRUE(alive(pid)) << pid;
			kill(-pid, SIGKILL);
		}
		for (pid_t pid : running(real))
			kill(pid, SIGKILL);
	}
}

} // namespace
