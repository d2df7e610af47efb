/*
 * set_config's peak memory per peer with 100, 500 and 1,000 peers (the
 * most one request may bring) and with one more, which is refused, beside
 * its peer: the bytes per peer of the package text that is stored,
 * the least any store must hold of it.  Each size runs in a child process
 * of its own, as the router's daemon would run it: the request text, its
 * parse into JSON (the daemon's, before the method is called), then
 * set_config replacing as many stored peers (the steady state of a router
 * sent its configuration again; up to the limit of one request).  The
 * peaks are the kernel's high-water mark of resident memory, reset before
 * each step, so each counts what the step itself added.
 *
 * Printed per size: the parse's and set_config's peak per peer, the stored
 * text per peer, set_config's answer, and the ratio of set_config's peak to
 * the stored text.  A request over the limit is refused with 20001012
 * before anything is built for its peers.
 *
 * The router's commands are not started: the tests' command recorder stands
 * in for fork_exec, system and the file test, recording nothing, and its
 * sync() does nothing.
 */
#include <fcntl.h>
#include <jansson.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "command_recorder.h"
#include "methods.h"

namespace {

namespace fs = std::filesystem;

/* Fewer than a hundred peers come to a few pages, which the resident
 * figures cannot tell apart. */
const size_t sizes[] = { 100, 500, 1000, 1001 };

/* The request as the daemon receives it: every peer with a key, an
 * endpoint, a preshared key and an allowed IP, as a hub's sites have. */
std::string request_text(size_t peers)
{
	std::string r = R"({"interface": {"private_key": "cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5cHI=",)"
			R"( "listen_port": "51820", "address": ["10.0.0.1/16"]}, "peer": [)";
	char buf[256];
	for (size_t i = 0; i < peers; i++) {
		snprintf(buf, sizeof buf,
			 R"(%s{"public_key": "peer%07zupublickeypublickeypublickey=", "endpoint": "site%zu.example.net:51820",)"
			 R"( "preshared_key": "presharedkeypresharedkeypresharedke%07zu=", "allowed_ips": ["10.%zu.%zu.0/24"]})",
			 i ? "," : "", i, i, i, i / 256 % 256, i % 256);
		r += buf;
	}
	return r + "]}";
}

/* The kernel's figure for this process, in bytes. */
long status_kb(const char *field)
{
	std::ifstream in("/proc/self/status");
	std::string line;
	size_t len = strlen(field);
	while (std::getline(in, line))
		if (line.compare(0, len, field) == 0)
			return std::atol(line.c_str() + len);
	return -1;
}

/* Sets the high-water mark back to what is resident now. */
void reset_peak()
{
	int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
	if (fd >= 0) {
		if (write(fd, "5", 1) != 1)
			perror("clear_refs");
		close(fd);
	}
}

struct step_peak {
	long before_kb, peak_kb;
	long added() const { return (peak_kb - before_kb) * 1024; }
};

template <class F> step_peak measure(F &&step)
{
	reset_peak();
	step_peak p = { status_kb("VmRSS:"), 0 };
	step();
	p.peak_kb = status_kb("VmHWM:");
	return p;
}

struct figures {
	long parse_bytes, set_config_bytes, stored_bytes;
	long long err_code;
};

/* The stored tunnel the measured call replaces: as many peers as it brings,
 * up to as many as a request may bring. */
figures store_tunnel(const fs::path &, size_t peers)
{
	json_t *req = json_loads(request_text(peers < 1000 ? peers : 1000).c_str(), 0, nullptr);
	json_t *resp = json_object();
	set_config(req, resp);
	json_decref(resp);
	json_decref(req);
	return {};
}

/* One size, in a process that has done nothing else, so that no memory
 * freed earlier makes a step look cheaper than it is. */
figures run_one(const fs::path &dir, size_t peers)
{
	figures f = {};
	std::string text = request_text(peers);
	json_t *req = nullptr;
	f.parse_bytes = measure([&] { req = json_loads(text.c_str(), 0, nullptr); }).added();
	json_t *resp = json_object();
	f.set_config_bytes = measure([&] { set_config(req, resp); }).added();
	json_t *code = json_object_get(resp, "err_code");
	f.err_code = code ? json_integer_value(code) : 0;
	f.stored_bytes = (long)fs::file_size(dir / "qn_s2s");
	json_decref(resp);
	json_decref(req);
	return f;
}

bool run_in_child(figures (*run)(const fs::path &, size_t), const fs::path &dir, size_t peers, figures &out)
{
	int fds[2];
	if (pipe(fds) != 0)
		return false;
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		figures f = run(dir, peers);
		_exit(write(fds[1], &f, sizeof f) == (ssize_t)sizeof f ? 0 : 1);
	}
	close(fds[1]);
	bool ok = pid > 0 && read(fds[0], &out, sizeof out) == (ssize_t)sizeof out;
	close(fds[0]);
	int status = 0;
	if (pid > 0)
		waitpid(pid, &status, 0);
	return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main()
{
	char tmpl[] = "/tmp/s2s-bench-memory-XXXXXX";
	if (!mkdtemp(tmpl)) {
		perror("mkdtemp");
		return 1;
	}
	const fs::path dir = tmpl;
	setenv("UCI_CONFIG_DIR", tmpl, 1);
	setenv("UCI_SAVE_DIR", (dir / ".uci").c_str(), 1);
	command_recorder::record_to([](const command_recorder::call &) {});
	int rc = 0;
	std::printf("%8s %14s %16s %14s %10s %s\n", "peers", "parse B/peer", "set_config B/peer",
		    "stored B/peer", "err_code", "ratio set_config/stored text");
	for (size_t n : sizes) {
		std::ofstream(dir / "qn_s2s") << "config global 'global'\n\toption enable '1'\n";
		std::ofstream(dir / "qnconfig") << "";
		figures f;
		if (!run_in_child(store_tunnel, dir, n, f) || !run_in_child(run_one, dir, n, f)) {
			std::printf("%8zu: the run failed\n", n);
			rc = 1;
			continue;
		}
		/* a refused call leaves the file of the stored tunnel, not its own */
		const size_t stored_peers = f.err_code ? 1000 : n;
		const double stored = (double)f.stored_bytes / (double)stored_peers;
		std::printf("%8zu %14.0f %16.0f %14.0f %10lld", n, (double)f.parse_bytes / (double)n,
			    (double)f.set_config_bytes / (double)n, stored, f.err_code);
		if (f.err_code)
			std::printf(" refused: %.1f MB in all, nothing stored\n", (double)f.set_config_bytes / 1e6);
		else
			std::printf(" %.2f (%.1f MB in all)\n", (double)f.set_config_bytes / (double)n / stored,
				    (double)f.set_config_bytes / 1e6);
	}
	fs::remove_all(dir);
	return rc;
}
