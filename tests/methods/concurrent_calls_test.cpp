/*
 * Methods called at the same time by several callers, as the router's daemon,
 * its cloud client and a person at the uci tool may: the module loaded once,
 * each call made in a process of its own forked from this one, the real store
 * under /etc/config (an overlay in a mount namespace of this test's own), the
 * commands recorded and not run (the tests' command recorder is linked
 * in).  Both calls of a round are let go at the same moment; afterwards the
 * store must hold exactly one call's configuration, whole, or none of it,
 * and the declared role must agree with the stored peers.
 */
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jansson.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "module_methods.h"
#include "store_snapshot.h"
#include "uci_store.h"

namespace {

const char key_a[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const char key_b[] = "QKcbTYz6hU1mkX4JSb3V8VbEOhRLXu5Bk9EBwiWKM2M=";

/* A: its own key, one address, two peers, the first with an endpoint (so
 * this router is the client).  B: another key and address, one peer that
 * does not connect (the server). */
const std::string request_a = std::string("{\"interface\":{\"private_key\":\"") + key_a +
			      "\",\"address\":[\"10.1.0.1/24\"]},\"peer\":["
			      "{\"public_key\":\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\","
			      "\"endpoint\":\"203.0.113.5:51820\",\"allowed_ips\":[\"10.1.0.2/32\"]},"
			      "{\"public_key\":\"TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=\","
			      "\"allowed_ips\":[\"10.1.0.3/32\"]}]}";
const std::string request_b = std::string("{\"interface\":{\"private_key\":\"") + key_b +
			      "\",\"address\":[\"10.2.0.1/24\"]},\"peer\":["
			      "{\"public_key\":\"hGkvMFl9ZQvOeDhD+u4bbD6Yj3qu5k1+Vyp0xWDbUQ0=\","
			      "\"allowed_ips\":[\"10.2.0.2/32\"]}]}";

/* What a whole tunnel of one request looks like in the store. */
struct stored_tunnel {
	std::string key;
	std::vector<std::string> addresses;
	std::vector<std::string> peer_keys;
	std::string role; /* qnconfig.s2s.role */
};

const stored_tunnel tunnel_a = {key_a, {"10.1.0.1/24"},
				{"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
				 "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0="},
				"client"};
const stored_tunnel tunnel_b = {key_b, {"10.2.0.1/24"}, {"hGkvMFl9ZQvOeDhD+u4bbD6Yj3qu5k1+Vyp0xWDbUQ0="},
				"server"};
const stored_tunnel no_tunnel = {};

const std::string tunnel_b_text = "config global 'global'\n\toption enable '0'\n\n"
				  "config interface 'wg1'\n\toption private_key '" + std::string(key_b) +
				  "'\n\tlist address '10.2.0.1/24'\n\n"
				  "config peer\n\toption public_key 'hGkvMFl9ZQvOeDhD+u4bbD6Yj3qu5k1+Vyp0xWDbUQ0='\n"
				  "\tlist allowed_ips '10.2.0.2/32'\n";

store_texts fixture(const std::string &tunnel_text, const std::string &role)
{
	return {
		{"qn_s2s", tunnel_text},
		{"firewall", ""},
		{"qnconfig", role.empty() ? "" : "config cloud_services 's2s'\n\toption name 's2s'\n\toption role '" + role + "'\n"},
		{"network", "config interface 'lan'\n\toption ipaddr '192.168.8.1'\n"},
		{"dhcp", "config dnsmasq 'localhost'\n\toption ip '192.168.8.1'\n"},
	};
}

std::string text_or_empty(uci_context *ctx, const std::string &path)
{
	const char *v = qnuci_get(ctx, path.c_str());
	return v ? v : "";
}

std::vector<std::string> list_of(uci_context *ctx, const std::string &path)
{
	std::vector<std::string> entries;
	uci_option *o = qnuci_get_option(ctx, path.c_str());
	if (o && o->type == UCI_TYPE_LIST) {
		uci_element *e;
		uci_foreach_element(&o->v.list, e)
			entries.push_back(e->name);
	}
	return entries;
}

stored_tunnel read_tunnel()
{
	stored_tunnel t;
	uci_context *ctx = qnuci_init();
	if (!ctx)
		return t;
	t.key = text_or_empty(ctx, "qn_s2s.wg1.private_key");
	t.addresses = list_of(ctx, "qn_s2s.wg1.address");
	int peers = qnuci_section_count(ctx, "qn_s2s.@peer");
	for (int i = 0; i < peers; ++i)
		t.peer_keys.push_back(text_or_empty(ctx, "qn_s2s.@peer[" + std::to_string(i) + "].public_key"));
	t.role = text_or_empty(ctx, "qnconfig.s2s.role");
	qnuci_free(ctx);
	return t;
}

bool same(const stored_tunnel &x, const stored_tunnel &y)
{
	return x.key == y.key && x.addresses == y.addresses && x.peer_keys == y.peer_keys && x.role == y.role;
}

struct call {
	rpc_method_fn fn;
	std::string request;
};

/* Starts every call in a child of its own, all held at one gate and let go
 * together; true when each ran to its end without an error in its response. */
bool race(const std::vector<call> &calls)
{
	int gate[2];
	if (pipe(gate) != 0)
		return false;
	std::vector<pid_t> children;
	for (const call &c : calls) {
		pid_t pid = fork();
		if (pid == 0) {
			close(gate[1]);
			char byte;
			if (read(gate[0], &byte, 1) < 0)
				_exit(3);
			json_t *request = json_loads(c.request.c_str(), 0, nullptr);
			json_t *response = json_object();
			c.fn(request, response);
			_exit(json_object_get(response, "err_code") ? 1 : 0);
		}
		if (pid > 0)
			children.push_back(pid);
	}
	close(gate[0]);
	close(gate[1]); /* the gate opens: every child's read ends at once */
	bool ok = children.size() == calls.size();
	for (pid_t pid : children) {
		int st = 0;
		waitpid(pid, &st, 0);
		ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}
	return ok;
}

/* The same with every call on a thread of this one process, as a daemon
 * that serves its callers on threads would make them. */
bool race_on_threads(const std::vector<call> &calls)
{
	std::atomic<bool> go{false};
	std::atomic<int> errors{0};
	std::vector<std::thread> threads;
	for (const call &c : calls) {
		threads.emplace_back([&go, &errors, &c] {
			json_t *request = json_loads(c.request.c_str(), 0, nullptr);
			json_t *response = json_object();
			while (!go.load())
				;
			c.fn(request, response);
			errors += json_object_get(response, "err_code") != nullptr;
			json_decref(request);
			json_decref(response);
		});
	}
	go = true;
	for (std::thread &t : threads)
		t.join();
	return errors == 0;
}

class ConcurrentCalls : public ::testing::Test {
protected:
	std::string scratch;
	void *module = nullptr;

	void SetUp() override
	{
		const std::string problem =
			enter_router_sandbox("/tmp/s2s-concurrent-XXXXXX", "size=64m,mode=0700", scratch);
		if (problem.rfind(no_namespace, 0) == 0) {
			rmdir(scratch.c_str());
			scratch.clear();
			GTEST_SKIP() << problem;
		}
		ASSERT_EQ(problem, "");
		module = dlopen(S2S_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
		ASSERT_NE(module, nullptr) << dlerror();
	}

	void TearDown() override
	{
		if (module)
			dlclose(module);
		if (!scratch.empty())
			drop_router_dirs(scratch);
	}

	rpc_method_fn method(const char *name)
	{
		auto fn = reinterpret_cast<rpc_method_fn>(dlsym(module, name));
		EXPECT_NE(fn, nullptr) << name;
		return fn;
	}
};

TEST_F(ConcurrentCalls, TwoSetConfigsLeaveOneWholeTunnel)
{
	constexpr int rounds = 200;
	rpc_method_fn set_config = method("set_config");
	ASSERT_NE(set_config, nullptr);
	const struct {
		const char *callers;
		bool (*run)(const std::vector<call> &);
	} ways[] = { { "processes", race }, { "threads of one process", race_on_threads } };
	for (const auto &way : ways) {
		SCOPED_TRACE(way.callers);
		int mixed = 0, failed = 0;
		for (int n = 0; n < rounds; ++n) {
			ASSERT_TRUE(lay_store(router_config_dir, fixture("config global 'global'\n", "")));
			failed += !way.run({{set_config, request_a}, {set_config, request_b}});
			stored_tunnel t = read_tunnel();
			mixed += !same(t, tunnel_a) && !same(t, tunnel_b);
		}
		std::printf("two set_config at once in %s: %d of %d rounds stored a mixed tunnel, "
			    "%d answered an error\n",
			    way.callers, mixed, rounds, failed);
		EXPECT_EQ(mixed, 0);
		EXPECT_EQ(failed, 0);
	}
}

TEST_F(ConcurrentCalls, SetConfigAndRemoveConfigLeaveAllOrNothing)
{
	constexpr int rounds = 300;
	rpc_method_fn set_config = method("set_config"), remove_config = method("remove_config");
	ASSERT_NE(set_config, nullptr);
	ASSERT_NE(remove_config, nullptr);
	int partial = 0, failed = 0;
	for (int n = 0; n < rounds; ++n) {
		ASSERT_TRUE(lay_store(router_config_dir, fixture(tunnel_b_text, "server")));
		failed += !race({{set_config, request_a}, {remove_config, "{}"}});
		stored_tunnel t = read_tunnel();
		partial += !same(t, tunnel_a) && !same(t, no_tunnel);
	}
	std::printf("set_config racing remove_config: %d of %d rounds left part of a tunnel, %d answered an error\n",
		    partial, rounds, failed);
	EXPECT_EQ(partial, 0);
	EXPECT_EQ(failed, 0);
}

/* A caller killed while it holds the store must not hold up the next one. */
TEST_F(ConcurrentCalls, CallerKilledMidCallDoesNotBlockTheNext)
{
	rpc_method_fn set_config = method("set_config");
	ASSERT_NE(set_config, nullptr);
	ASSERT_TRUE(lay_store(router_config_dir, fixture("config global 'global'\n", "")));
	/* The victim's command log is a FIFO nobody reads: its first command,
	 * the notification at the very end of its call, blocks in the
	 * recorder with everything of the call still held. */
	const std::string fifo = scratch + "/log.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	pid_t victim = fork();
	ASSERT_GE(victim, 0);
	if (victim == 0) {
		setenv("S2S_COMMAND_LOG", fifo.c_str(), 1);
		json_t *request = json_loads(request_b.c_str(), 0, nullptr);
		json_t *response = json_object();
		set_config(request, response);
		_exit(0);
	}
	bool stored = false;
	for (int i = 0; i < 500 && !stored; ++i) {
		usleep(10000);
		stored = same(read_tunnel(), tunnel_b);
	}
	usleep(50000);
	kill(victim, SIGKILL);
	int st = 0;
	waitpid(victim, &st, 0);
	ASSERT_TRUE(stored) << "the victim never stored its tunnel";
	ASSERT_TRUE(WIFSIGNALED(st)) << "the victim ended before it was killed";

	alarm(20); /* a call blocked for good fails the test instead of hanging it */
	EXPECT_TRUE(race({{set_config, request_a}}));
	alarm(0);
	EXPECT_TRUE(same(read_tunnel(), tunnel_a));
}

} // namespace
