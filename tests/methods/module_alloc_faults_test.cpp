/*
 * The module's methods with each allocation of a call failed in turn: the
 * method's own, jansson's, the store's and libc's alike (alloc_seam.cpp
 * replaces the allocator of the whole program).  The module is loaded in
 * this process, the real store works on /etc/config (an overlay in a mount
 * namespace of the test's own) and the commands are recorded, not run
 * (the tests' command recorder).  Every run must end without a crash and
 * without a leak, with no stray file beside the packages, and with every
 * package file either as it was or exactly as the undisturbed call writes it;
 * a call that leaves the old tunnel in place must say so with an error.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "alloc_seam.h"
#include "module_methods.h"
#include "store_snapshot.h"

namespace {

const store_texts fixture = {
	{"qn_s2s", "\nconfig global 'global'\n"
		   "\toption enable '0'\n"
		   "\n"
		   "config interface 'wg1'\n"
		   "\toption private_key 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk='\n"
		   "\toption mtu '1420'\n"
		   "\tlist address '10.9.0.1/24'\n"
		   "\n"
		   "config peer\n"
		   "\toption public_key 'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg='\n"
		   "\tlist allowed_ips '10.9.0.2/32'\n"
		   "\n"
		   "config peer\n"
		   "\toption public_key 'TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0='\n"
		   "\toption endpoint '198.51.100.7:51820'\n"
		   "\tlist allowed_ips '10.9.0.3/32'\n\n"},
	{"firewall", "\nconfig zone 'wan'\n\toption name 'wan'\n\n"},
	{"qnconfig", "\nconfig cloud_services 's2s'\n\toption name 's2s'\n\toption role 'client'\n\n"},
	{"network", "\nconfig interface 'lan'\n\toption ipaddr '192.168.8.1'\n\n"},
	{"dhcp", "\nconfig dnsmasq 'localhost'\n\toption ip '192.168.8.1'\n\n"},
};

const char new_config[] =
	"{\"interface\":{\"address\":[\"10.20.0.1/24\",\"fd20::1/64\"],\"metric\":\"10\"},"
	"\"peer\":[{\"public_key\":\"hSDtIDhBqPXKsFv8MHYCyLtg4sJIP0JUkyIq1R1kr3E=\","
	"\"endpoint\":\"203.0.113.9:51820\",\"allowed_ips\":[\"10.20.0.2/32\",\"10.20.1.0/24\"]}],"
	"\"restart\":true,\"lan_ip\":\"192.168.20.1\"}";

void reset_store()
{
	lay_store(router_config_dir, fixture);
}

/* A method that calls another commits one package through two handles: each
 * commit is whole, so the inner method's change may land on the old file or
 * be missing from the new one.  `inner` is that change, as text to replace. */
struct inner_change {
	const char *package;
	const char *before;
	const char *after;
};

struct module_case {
	const char *name;
	const char *method;
	const char *request;
	inner_change inner = {};
};

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	size_t at = text.find(from);
	return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

void PrintTo(const module_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string sandbox_problem;
void *module_handle;

class sandbox : public ::testing::Environment {
public:
	void SetUp() override
	{
		sandbox_problem = enter_router_sandbox("/tmp/s2s-module-faults-XXXXXX", "size=64m,mode=0700", scratch_);
		if (!sandbox_problem.empty())
			return;
		module_handle = dlopen(S2S_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
		if (!module_handle)
			sandbox_problem = dlerror();
	}

	void TearDown() override
	{
		if (!scratch_.empty())
			drop_router_dirs(scratch_);
	}

private:
	std::string scratch_;
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new sandbox);

class ModuleAllocFaults : public ::testing::TestWithParam<module_case> {};

TEST_P(ModuleAllocFaults, NoCrashNoLeakEachFileOldOrNew)
{
	if (!module_handle)
		GTEST_SKIP() << sandbox_problem;
	const module_case &c = GetParam();
	auto method = reinterpret_cast<rpc_method_fn>(dlsym(module_handle, c.method));
	ASSERT_NE(method, nullptr);
	json_error_t e;
	json_t *request = json_loads(c.request, 0, &e);
	ASSERT_NE(request, nullptr) << e.text;

	/* The undisturbed call: what each file becomes. */
	reset_store();
	json_t *response = json_object();
	method(request, response);
	ASSERT_EQ(json_object_get(response, "err_code"), nullptr) << json_dumps(response, 0);
	json_decref(response);
	const store_texts after = store_files(router_config_dir);

	long runs = 0, reported = 0, mixed = 0, silent = 0;
	const long total = alloc_fail_each(
		[&](long) {
			alloc_seam_pause();
			reset_store();
			json_t *r = json_object();
			alloc_seam_resume();
			method(request, r);
			/* The response's members belong to the window; the
			 * answer is read before they go. */
			bool has_error = json_object_get(r, "err_code") != nullptr;
			json_decref(r);
			return has_error;
		},
		[&](long n, bool has_error, const alloc_window &w) {
			++runs;
			reported += has_error;
			SCOPED_TRACE("allocation " + std::to_string(n) + " of the call failed");
			EXPECT_EQ(w.outstanding, 0) << "blocks leaked";
			const store_texts now = store_files(router_config_dir);
			ASSERT_EQ(now.size(), fixture.size()) << "stray or missing files in " << router_config_dir;
			bool all_old = true, tunnel_old = false;
			for (const auto &[name, text] : now) {
				const std::string &was = fixture.at(name), &becomes = after.at(name);
				bool old_text = text == was, new_text = text == becomes;
				if (c.inner.package && name == c.inner.package) {
					const bool old_with_inner = text == replaced(was, c.inner.before, c.inner.after);
					tunnel_old = old_text || old_with_inner;
					old_text = old_text || old_with_inner;
					new_text = new_text || text == replaced(becomes, c.inner.after, c.inner.before);
				}
				all_old = all_old && text == was;
				EXPECT_TRUE(old_text || new_text) << "package " << name
								  << " is neither as it was nor as the call writes it:\n"
								  << text;
			}
			mixed += !all_old && now != after;
			silent += tunnel_old && !has_error;
		});
	json_decref(request);
	std::printf("%s: %ld allocations per call, %ld runs, %ld with an error reported, "
		    "%ld leaving some packages new and others old",
		    c.name, total, runs, reported, mixed);
	if (c.inner.package)
		std::printf(", %ld keeping the old %s with no error reported", silent, c.inner.package);
	std::printf("\n");
	EXPECT_GT(total, 0);
	/* A commit of the tunnel that the store refused is answered with 36. */
	EXPECT_EQ(silent, 0) << "runs that kept the old tunnel and reported success";
}

INSTANTIATE_TEST_SUITE_P(
	Sweep, ModuleAllocFaults,
	::testing::Values(module_case{"set_config", "set_config", new_config,
				      {"qn_s2s", "option enable '0'", "option enable '1'"}},
			  module_case{"remove_config", "remove_config", "{}"},
			  module_case{"enable_echo_server", "enable_echo_server", "{\"port\":\"40001\"}"},
			  module_case{"start_wg", "start_wg", "{}"}),
	[](const ::testing::TestParamInfo<module_case> &i) { return std::string(i.param.name); });

} // namespace
