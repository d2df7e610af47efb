/*
 * set_config with 10, 100 and 1,000 peers (the most one request may bring)
 * through the real store in a
 * temporary directory, beside its peer: writing the same configuration as one
 * UCI file by hand (format, write, fsync, rename), the least any store must
 * do for it.  Each set_config call meets the peers of the call before, so it
 * deletes as many sections as it adds, the steady state of a router that is
 * sent its configuration again.
 *
 * Printed after the table, from the fastest of five repetitions of each:
 * set_config's time per call over the plain write's for each size, and the
 * growth factor from 100 to 1,000 peers (ten times the work; much more than
 * ten would mean a quadratic step in the peer deletion or the store).
 *
 * The router's commands are not started: the tests' command recorder stands
 * in for fork_exec, system and the file test, recording nothing, and its
 * sync() (a flush of the whole machine, not ours to time) does nothing; the
 * store still syncs its own file.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_ratio.h"
#include "command_recorder.h"
#include "methods.h"

namespace {

namespace fs = std::filesystem;

fs::path config_dir;

void write_text(const fs::path &p, const std::string &text)
{
	std::ofstream(p, std::ios::binary) << text;
}

std::string peer_key(int i)
{
	return "peer" + std::to_string(i) + "publickeypublickeypublickeypubl=";
}

std::string allowed_ip(int i)
{
	return "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24";
}

json_t *request_with(int peers)
{
	json_t *list = json_array();
	for (int i = 0; i < peers; i++) {
		json_t *p = json_object();
		json_object_set_new(p, "public_key", json_string(peer_key(i).c_str()));
		json_object_set_new(p, "endpoint", json_string("198.51.100.2:51820"));
		json_t *ips = json_array();
		json_array_append_new(ips, json_string(allowed_ip(i).c_str()));
		json_object_set_new(p, "allowed_ips", ips);
		json_array_append_new(list, p);
	}
	json_t *iface = json_object();
	json_object_set_new(iface, "private_key", json_string("cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5cHI="));
	json_object_set_new(iface, "listen_port", json_string("51820"));
	json_t *addr = json_array();
	json_array_append_new(addr, json_string("10.0.0.1/24"));
	json_object_set_new(iface, "address", addr);
	json_t *req = json_object();
	json_object_set_new(req, "interface", iface);
	json_object_set_new(req, "peer", list);
	return req;
}

void fresh_packages()
{
	write_text(config_dir / "qn_s2s", "config global 'global'\n\toption enable '1'\n");
	write_text(config_dir / "qnconfig", "");
}

void set_config_peers(benchmark::State &state)
{
	const int peers = (int)state.range(0);
	fresh_packages();
	json_t *req = request_with(peers);
	json_t *resp = json_object();
	set_config(req, resp); /* the stored peers every timed call replaces */
	for (auto _ : state) {
		set_config(req, resp);
		if (json_object_size(resp) != 0) {
			state.SkipWithError("set_config reported an error");
			break;
		}
	}
	json_decref(resp);
	json_decref(req);
	state.SetItemsProcessed(state.iterations() * peers);
}

/* The same package text, formatted and written the way a commit must at
 * least write it. */
void plain_write_peers(benchmark::State &state)
{
	const int peers = (int)state.range(0);
	const fs::path file = config_dir / "plain", tmp = config_dir / "plain.tmp";
	for (auto _ : state) {
		std::string text = "config global 'global'\n\toption enable '1'\n\n"
				   "config interface 'wg1'\n"
				   "\toption private_key 'cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5cHI='\n"
				   "\toption metric '80'\n\toption listen_port '51820'\n"
				   "\tlist address '10.0.0.1/24'\n";
		for (int i = 0; i < peers; i++) {
			text += "\nconfig peer\n\toption public_key '" + peer_key(i) +
				"'\n\toption endpoint '198.51.100.2:51820'\n\toption keepalive '25'\n"
				"\tlist allowed_ips '" + allowed_ip(i) + "'\n";
		}
		int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
		if (fd >= 0 && close(fd) != 0)
			ok = false;
		if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
			state.SkipWithError("plain write failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * peers);
}

const int sizes[] = { 10, 100, 1000 };
constexpr int repetitions = 5;

std::string run_name(const char *bench, int peers)
{
	return std::string(bench) + "/" + std::to_string(peers) + "/repeats:" +
	       std::to_string(repetitions) + "/real_time";
}

} // namespace

int main(int argc, char **argv)
{
	char tmpl[] = "/tmp/s2s-bench-methods-XXXXXX";
	if (!mkdtemp(tmpl)) {
		std::perror("mkdtemp");
		return 1;
	}
	config_dir = tmpl;
	setenv("UCI_CONFIG_DIR", tmpl, 1);
	command_recorder::record_to([](const command_recorder::call &) {});

	for (int n : sizes) {
		benchmark::RegisterBenchmark("set_config", set_config_peers)
			->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);
		benchmark::RegisterBenchmark("plain_write", plain_write_peers)
			->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);
	}
	/* Colours only on a terminal, so a saved run reads as plain text. */
	fastest_reporter rep(fastest_reporter::by_run,
			     isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
						   : benchmark::ConsoleReporter::OO_None);
	if (!run_benchmarks(argc, argv, rep)) {
		fs::remove_all(config_dir);
		return 1;
	}

	for (int n : sizes) {
		double ours = rep.ns(run_name("set_config", n)), peer = rep.ns(run_name("plain_write", n));
		if (ours > 0 && peer > 0)
			std::printf("ratio set_config/plain write, %d peers: %.2f (%.3f ms / %.3f ms)\n", n,
				    ours / peer, ours / 1e6, peer / 1e6);
	}
	double t100 = rep.ns(run_name("set_config", 100)), t1k = rep.ns(run_name("set_config", 1000));
	if (t100 > 0 && t1k > 0)
		std::printf("growth set_config 100 -> 1,000 peers: %.2f (target at most 12)\n", t1k / t100);
	fs::remove_all(config_dir);
	return 0;
}
