/* rpc-host: loads a module, calls one of its methods with a request and a new
 * empty response object, and prints the response, as the router's remote-call
 * daemon would.
 *
 *   rpc-host [--module PATH] METHOD [REQUEST]
 *   rpc-host [--module PATH] --list
 *   rpc-host -h|--help|--version
 *
 * Exit status: 0 when the response holds no err_code, 1 when it does, 2 when
 * the command line, the request or the module is at fault.
 */
#include <dlfcn.h>
#include <errno.h>
#include <jansson.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "module_methods.h"
#include "program_cli.h"

namespace {

enum exit_code {
	exit_ok = 0,
	exit_err_code = 1,
	exit_usage = 2,	/* also a bad request and a module that fails to load */
};

constexpr program_cli cli = {
	"rpc-host",
	"usage: rpc-host [--module PATH] METHOD [REQUEST]\n"
	"       rpc-host [--module PATH] --list\n"
	"       rpc-host -h|--help|--version\n",
	"\n"
	"Loads the module, calls its method METHOD with the request and an empty\n"
	"response object, as the router's remote-call daemon does, and prints the\n"
	"response as one line of JSON, members in the order the method added them.\n"
	"\n"
	"  METHOD         a method the module exports (set_config, get_status, ...)\n"
	"  REQUEST        a JSON object, or - to read it from standard input;\n"
	"                 absent, it is {}\n"
	"  --list         print the module's methods, one a line\n"
	"  --module PATH  the module to load; default ../lib/libs2s.so beside this\n"
	"                 program\n"
	"  -h, --help     this text\n"
	"  --version      the version\n"
	"\n"
	"Exit status: 0 the response holds no err_code, 1 it holds one, 2 a bad\n"
	"command line or request, or a module or method that cannot be loaded.\n",
};

struct options {
	const char *module = nullptr;
	bool list = false;
	const char *method = nullptr;
	const char *request = nullptr;
};

void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("rpc-host: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
}

/* Options come first; the first other word is the method, "-" included in
 * the words that are not options since it names standard input.  cli_go_on, or
 * the exit status of a command line answered here (help, version, refusal). */
int parse_args(int argc, char **argv, options *opt)
{
	int i = 1;
	for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
		if (strcmp(argv[i], "--list") == 0) {
			opt->list = true;
		} else if (strcmp(argv[i], "--module") == 0) {
			if (++i == argc)
				return cli_refuse(cli, "--module needs a path");
			opt->module = argv[i];
		} else if (int done = cli_info(cli, argv[i]); done != cli_go_on) {
			return done;
		} else {
			return cli_refuse(cli, "unknown option %s", argv[i]);
		}
	}
	int words = argc - i;
	if (opt->list)
		return words == 0 ? cli_go_on : cli_refuse(cli, "--list takes no method or request");
	if (words == 0)
		return cli_refuse(cli, "no method given");
	if (words > 2)
		return cli_refuse(cli, "too many arguments");
	opt->method = argv[i];
	opt->request = words == 2 ? argv[i + 1] : nullptr;
	return cli_go_on;
}

/* The module ships in ../lib beside ../bin, wherever the pair was copied to;
 * the program's own path, not the working directory, says where that is. */
std::string default_module_path()
{
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return "";
	self[n] = '\0';
	char *slash = strrchr(self, '/');
	if (!slash)
		return "";
	*slash = '\0';
	return std::string(self) + "/../lib/libs2s.so";
}

/* Returns the request object, or NULL after saying what is wrong and where. */
json_t *load_request(const char *text)
{
	if (!text)
		return json_object();
	bool from_stdin = strcmp(text, "-") == 0;
	const char *source = from_stdin ? "request on standard input" : "request argument";
	json_error_t err;
	json_t *request = from_stdin ? json_loadf(stdin, 0, &err) : json_loads(text, 0, &err);
	if (!request) {
		fail("%s is not valid JSON: line %d, column %d: %s", source, err.line,
		     err.column, err.text);
		return nullptr;
	}
	if (!json_is_object(request)) {
		fail("%s must be a JSON object", source);
		json_decref(request);
		return nullptr;
	}
	return request;
}

void *open_module(const char *path)
{
	/* RTLD_NOW: a missing dependency or symbol is reported here, naming the
	 * file, rather than as a crash in the middle of a method. */
	void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (!handle)
		fail("cannot load module %s: %s", path, dlerror());
	return handle;
}

/* The module's methods into list, or false after saying why not. */
bool read_methods(void *handle, const char *path, method_list *list)
{
	int rc = module_list_methods(handle, list);
	if (rc < 0)
		fail("cannot read the exported functions of %s: %s", path, strerror(-rc));
	return rc >= 0;
}

int list_methods(void *handle, const char *path)
{
	method_list list;
	if (!read_methods(handle, path, &list))
		return exit_usage;
	for (size_t i = 0; i < list.count; i++)
		printf("%s\n", list.names[i]);
	free(list.names);
	return exit_ok;
}

/* Only a function the module itself exports is a method: dlsym alone would
 * also find every function of the libraries the module links against. */
rpc_method_fn find_method(void *handle, const char *path, const char *name)
{
	if (const char *why = method_refusal(name)) {
		fail("refusing %s: %s", name, why);
		return nullptr;
	}
	method_list list;
	if (!read_methods(handle, path, &list))
		return nullptr;
	bool found = false;
	for (size_t i = 0; i < list.count && !found; i++)
		found = strcmp(list.names[i], name) == 0;
	free(list.names);
	if (!found) {
		fail("%s exports no method %s (see rpc-host --list)", path, name);
		return nullptr;
	}
	dlerror();
	void *sym = dlsym(handle, name);
	if (!sym) {
		const char *err = dlerror();
		fail("cannot resolve %s in %s: %s", name, path, err ? err : "null address");
		return nullptr;
	}
	return reinterpret_cast<rpc_method_fn>(sym);
}

/* Prints the response exactly as the method left it, members in the order
 * it added them. */
int print_response(json_t *response)
{
	if (json_dumpf(response, stdout, JSON_PRESERVE_ORDER) != 0 || fputc('\n', stdout) == EOF ||
	    fflush(stdout) != 0) {
		fail("cannot write the response: %s", strerror(errno));
		return exit_usage;
	}
	return json_object_get(response, "err_code") ? exit_err_code : exit_ok;
}

int call_method(void *handle, const char *path, const char *name, json_t *request)
{
	rpc_method_fn method = find_method(handle, path, name);
	if (!method)
		return exit_usage;
	json_t *response = json_object();
	if (!response) {
		fail("out of memory");
		return exit_usage;
	}
	int result = method(request, response);
	if (result != 0)
		fail("note: %s returned %d", name, result);
	int rc = print_response(response);
	json_decref(response);
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	options opt;
	int rc = parse_args(argc, argv, &opt);
	if (rc != cli_go_on)
		return rc;

	std::string path = opt.module ? opt.module : default_module_path();
	if (path.empty()) {
		fail("cannot find the default module beside this program; give --module PATH");
		return exit_usage;
	}
	/* dlopen searches the library path for a bare name; a module is a file. */
	if (path.find('/') == std::string::npos)
		path = "./" + path;

	json_t *request = nullptr;
	if (!opt.list) {
		request = load_request(opt.request);
		if (!request)
			return exit_usage;
	}

	void *handle = open_module(path.c_str());
	if (!handle) {
		json_decref(request);
		return exit_usage;
	}
	rc = opt.list ? list_methods(handle, path.c_str())
		      : call_method(handle, path.c_str(), opt.method, request);
	json_decref(request);
	/* The module stays loaded: a method may have left work registered with
	 * libc (atexit, thread keys) that must not outlive its code. */
	return rc;
}
