#include "method_harness.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>

#include "file_text.h"
#include "qn_utils.h"
#include "store_files.h"

namespace {

/* Starting store: a tunnel already configured, so that every delete of
 * set_config has something to remove. */
struct package_file {
	const char *name;
	const char *text;
};

const package_file start_files[] = {
	{"qn_s2s",
	 "config global 'global'\n"
	 "\toption enable '1'\n"
	 "\n"
	 "config interface 'wg1'\n"
	 "\toption private_key 'oA0kdxeUNb7yF/1a0OVWBbl4JZhSDcGk1vlkIa1xtkI='\n"
	 "\toption mtu '1420'\n"
	 "\toption metric '10'\n"
	 "\toption listen_port '51820'\n"
	 "\tlist address '10.9.0.1/24'\n"
	 "\n"
	 "config peer\n"
	 "\toption public_key 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk='\n"
	 "\toption endpoint '192.0.2.7:51820'\n"
	 "\toption keepalive '25'\n"
	 "\tlist allowed_ips '10.9.0.2/32'\n"
	 "\n"
	 "config peer\n"
	 "\toption public_key 'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg='\n"
	 "\tlist allowed_ips '10.9.0.3/32'\n"
	 "\tlist allowed_ips '192.168.3.0/24'\n"},
	{"qnconfig",
	 "config cloud_services 's2s'\n"
	 "\toption name 's2s'\n"
	 "\toption role 'client'\n"},
	{"firewall",
	 "config defaults\n"
	 "\toption input 'ACCEPT'\n"
	 "\n"
	 "config zone 'wan'\n"
	 "\toption name 'wan'\n"
	 "\toption input 'REJECT'\n"},
	{"network",
	 "config interface 'lan'\n"
	 "\toption proto 'static'\n"
	 "\toption ipaddr '192.168.1.1'\n"
	 "\toption netmask '255.255.255.0'\n"},
	{"dhcp",
	 "config dnsmasq 'localhost'\n"
	 "\toption ip '192.168.1.1'\n"},
};

std::string dir;
bool recording = false;
std::vector<harness::command> recorded;
std::set<FILE *> fake_streams;

std::string path_of(const char *package)
{
	return dir + "/" + package;
}

void record(harness::via how, const char *line)
{
	recorded.push_back({how, line ? line : "(null)"});
}

/* Puts every package file back to its starting text. */
void reset_store()
{
	for (const package_file &f : start_files)
		if (!write_text(path_of(f.name), f.text))
			abort();
}

/* Records commands, instead of running them, until end_method(). */
void begin_method()
{
	recorded.clear();
	recording = true;
}

void end_method()
{
	recording = false;
}

/* The response's err_code, 0 when absent; aborts when the error pair is
 * malformed (a code that is not an integer, or a code without its text). */
long long response_code(json_t *response)
{
	json_t *code = json_object_get(response, "err_code");
	json_t *msg = json_object_get(response, "err_msg");
	if (!code) {
		if (msg)
			abort();
		return 0;
	}
	if (!json_is_integer(code) || !json_is_string(msg))
		abort();
	return json_integer_value(code);
}

template <typename F> F real(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace harness {

void init()
{
	if (!dir.empty())
		return;
	dir = make_store_dir("s2s-fuzz");
	reset_store();
}

bool store_unchanged()
{
	for (const package_file &f : start_files)
		if (read_file(path_of(f.name)) != f.text)
			return false;
	return true;
}

const std::vector<command> &commands()
{
	return recorded;
}

void check_refused(long long code, long long want)
{
	if (code != want || !store_unchanged() || !recorded.empty())
		abort();
}

json_t *load_object(const uint8_t *data, size_t size)
{
	json_error_t error;
	json_t *v = json_loadb(reinterpret_cast<const char *>(data), size, JSON_ALLOW_NUL, &error);
	if (v && !json_is_object(v)) {
		json_decref(v);
		v = nullptr;
	}
	return v;
}

long long call(int (*method)(json_t *request, json_t *response), json_t *request)
{
	reset_store();
	json_t *response = json_object();
	begin_method();
	const int r = method(request, response);
	end_method();
	if (r != 0)
		abort();
	const long long code = response_code(response);
	json_decref(response);
	return code;
}

} // namespace harness

/*
 * The replacements.  While a method runs they record and pretend; outside
 * one (libFuzzer's own -jobs mode runs its workers with system()) they pass
 * through to libc.
 */
extern "C" {

int fork_exec(const char *cmdline)
{
	if (!recording)
		abort();
	record(harness::via::fork_exec, cmdline);
	return 0;
}

int system(const char *line)
{
	if (!recording)
		return real<int (*)(const char *)>("system")(line);
	record(harness::via::system, line);
	return 0;
}

FILE *popen(const char *line, const char *mode)
{
	if (!recording)
		return real<FILE *(*)(const char *, const char *)>("popen")(line, mode);
	record(harness::via::popen, line);
	static char nothing[1];
	FILE *f = fmemopen(nothing, 1, "r");
	if (f)
		fake_streams.insert(f);
	return f;
}

int pclose(FILE *f)
{
	if (fake_streams.erase(f)) {
		fclose(f);
		return 0;
	}
	return real<int (*)(FILE *)>("pclose")(f);
}

void sync(void)
{
}

/* The query of the firewall rule: no earlier rule, so nothing to delete. */
int getShellCommandReturn(const char *cmd, char *buf, int size)
{
	if (!recording)
		abort();
	record(harness::via::shell_return, cmd);
	if (buf && size > 0)
		buf[0] = '\0';
	return 0;
}

/* The store's files live in the temporary directory; the programs the
 * module tests for are taken to be installed. */
int check_file_is_exist(const char *path)
{
	if (!path)
		return 0;
	static const char config[] = "/etc/config/";
	if (strncmp(path, config, sizeof(config) - 1) == 0)
		return access((dir + "/" + (path + sizeof(config) - 1)).c_str(), F_OK) == 0;
	return strcmp(path, "/etc/init.d/qn_s2s") == 0 || strcmp(path, "/usr/bin/echo_server") == 0;
}

const char *qn_get_model(void)
{
	return "tq140";
}

int platform_reset_ethernet_switch(void)
{
	if (!recording)
		abort();
	record(harness::via::system, "swconfig dev switch0 set reset");
	return 0;
}

} // extern "C"
