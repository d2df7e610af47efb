#include "method_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "command_recorder.h"
#include "file_text.h"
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
std::vector<harness::command> recorded;
/* The board the methods see: every file they test for is there (the store's
 * files are written before each call), and a known model. */
command_recorder::answers board;

std::string path_of(const char *package)
{
	return dir + "/" + package;
}

/* Keeps the commands a method would start, none of the board's queries. */
void record(const command_recorder::call &c)
{
	if (command_recorder::starts(c.what))
		recorded.push_back({c.what, c.line ? c.line : command_recorder::name_of(c.what)});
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
	command_recorder::pass_through(false);
}

/* Outside a method, libFuzzer's own -jobs mode runs its workers with system(). */
void end_method()
{
	command_recorder::pass_through(true);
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

} // namespace

namespace harness {

void init()
{
	if (!dir.empty())
		return;
	dir = make_store_dir("s2s-fuzz");
	reset_store();
	board.model = "tq140";
	command_recorder::answer_with(&board);
	command_recorder::record_to(record);
	end_method();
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
