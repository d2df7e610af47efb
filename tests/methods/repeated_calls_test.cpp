/*
 * Every method called over and over in one process, as the router's daemon
 * calls them: the module loaded once, the real store under /etc/config (an
 * overlay in a mount namespace of this test's own), the commands recorded and
 * not run (the tests' command recorder is linked in and interposes
 * system, popen, fork_exec and sync).  After a warm-up the process must keep the same
 * descriptors and, within a little slack, the same heap, and each cycle must
 * leave the store files exactly as the warm-up left them.
 */
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <jansson.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "module_methods.h"
#include "proc_probe.h"
#include "store_snapshot.h"

namespace {

constexpr int warm_up_cycles = 5, measured_cycles = 200;
constexpr long heap_slack = 64 * 1024;

const store_texts fixture = {
	{"qn_s2s", "config global 'global'\n\toption enable '0'\n"},
	{"firewall", "config zone 'wan'\n\toption name 'wan'\n"},
	{"qnconfig", ""},
	{"network", "config interface 'lan'\n\toption ipaddr '192.168.8.1'\n"},
	{"dhcp", "config dnsmasq 'localhost'\n\toption ip '192.168.8.1'\n"},
};

const char config_request[] =
	"{\"interface\":{\"private_key\":\"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\","
	"\"address\":[\"10.9.0.1/24\",\"fd00:9::1/64\"],\"mtu\":\"1420\",\"listen_port\":\"51820\"},"
	"\"peer\":[{\"public_key\":\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\","
	"\"endpoint\":\"203.0.113.5:51820\",\"allowed_ips\":[\"10.9.0.2/32\",\"192.168.9.0/24\"]},"
	"{\"public_key\":\"TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=\",\"allowed_ips\":[\"10.9.0.3/32\"]}],"
	"\"restart\":true,\"lan_ip\":\"192.168.8.1\"}";

struct call {
	const char *method;
	const char *request;
};

/* One cycle: the calls of a site's life, in the order a user makes them. */
const call cycle[] = {
	{"generate_wg_genkey", "{}"},
	{"set_config", config_request},
	{"get_status", "{}"},
	{"enable_echo_server", "{\"port\":\"40001\"}"},
	{"stop_wg", "{}"},
	{"start_wg", "{}"},
	{"set_config", "{\"interface\":{\"address\":[]},\"peer\":[]}"},
	{"remove_config", "{}"},
};

int open_descriptors()
{
	return proc_fd_count(getpid()) - 1; /* the listing's own directory */
}

store_texts store_snapshot()
{
	return named_files(router_config_dir, fixture);
}

TEST(RepeatedCalls, SameDescriptorsHeapAndStoreCycleAfterCycle)
{
	std::string scratch;
	const std::string problem = enter_router_sandbox("/tmp/s2s-repeated-XXXXXX", "size=64m,mode=0700", scratch);
	if (problem.rfind(no_namespace, 0) == 0) {
		rmdir(scratch.c_str());
		GTEST_SKIP() << problem;
	}
	ASSERT_EQ(problem, "");
	ASSERT_TRUE(lay_store(router_config_dir, fixture));

	void *module = dlopen(S2S_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(module, nullptr) << dlerror();
	std::map<std::string, rpc_method_fn> methods;
	for (const call &c : cycle) {
		auto fn = reinterpret_cast<rpc_method_fn>(dlsym(module, c.method));
		ASSERT_NE(fn, nullptr) << c.method;
		methods[c.method] = fn;
	}

	auto run_cycle = [&](int n) {
		for (const call &c : cycle) {
			json_error_t e;
			json_t *request = json_loads(c.request, 0, &e);
			json_t *response = json_object();
			ASSERT_NE(request, nullptr) << e.text;
			EXPECT_EQ(methods[c.method](request, response), 0);
			EXPECT_EQ(json_object_get(response, "err_code"), nullptr)
				<< c.method << " in cycle " << n << ": " << json_dumps(response, JSON_COMPACT);
			json_decref(request);
			json_decref(response);
		}
	};

	for (int n = 0; n < warm_up_cycles; ++n)
		run_cycle(n);
	const int fds_before = open_descriptors();
	const long heap_before = static_cast<long>(mallinfo2().uordblks);
	const store_texts store_before = store_snapshot();

	int store_changes = 0;
	for (int n = 0; n < measured_cycles; ++n) {
		run_cycle(warm_up_cycles + n);
		store_changes += store_snapshot() != store_before;
		ASSERT_EQ(open_descriptors(), fds_before) << "a descriptor leaked in cycle " << n;
	}
	const long heap_after = static_cast<long>(mallinfo2().uordblks);
	std::printf("repeated calls: %d cycles of %zu calls; descriptors %d before and after; "
		    "heap in use %ld bytes before, %ld after\n",
		    measured_cycles, std::size(cycle), fds_before, heap_before, heap_after);
	EXPECT_EQ(store_changes, 0) << "the store after a cycle differs from the warm-up's";
#if !defined(__SANITIZE_ADDRESS__)
	/* A sanitizer's allocator is not glibc's; LeakSanitizer speaks there. */
	EXPECT_LE(heap_after, heap_before + heap_slack) << "the heap grows with every cycle";
#endif
	dlclose(module);
	drop_router_dirs(scratch);
}

} // namespace
