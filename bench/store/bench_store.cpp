/*
 * The store on packages of 1,000 and 10,000 sections, in a temporary
 * directory: loading, changing one option in every section by its @type[i]
 * path, and committing, each beside its peer, the least any store must do
 * for the same work:
 *
 * 	load    beside reading the file's bytes into memory;
 * 	commit  (one change pending, so a full reread, replay and rewrite)
 * 	        beside writing the same bytes to a temporary file, syncing it,
 * 	        renaming it into place and syncing the directory;
 * 	change  has no peer: it is all in memory, and shown per section.
 *
 * Printed after the table, from the fastest of several interleaved rounds:
 * each step's time per section at both sizes, the growth factor from 1,000
 * to 10,000 sections (per-section time at 10,000 over that at 1,000: about 1
 * is linear, near 10 would be quadratic), and ours over the peer.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_ratio.h"
#include "file_text.h"
#include "uci_store.h"

namespace {

namespace fs = std::filesystem;

constexpr int sizes[] = { 1000, 10000 };

std::string bench_dir;

std::string package_name(int n)
{
	return std::string("p").append(std::to_string(n));
}

std::string package_path(int n)
{
	return bench_dir + "/" + package_name(n);
}

/* A tunnel-like package: an interface, then n - 1 peers. */
std::string package_text(int n)
{
	std::string text = "config interface 'wg1'\n\toption private_key 'aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28='\n"
			   "\tlist address '10.0.0.1/24'\n";
	for (int i = 1; i < n; i++) {
		text += "\nconfig peer\n";
		text += "\toption public_key 'cGVlciBrZXkgcGVlciBrZXkgcGVlciBrZXkgcGVlcg" + std::to_string(i % 10) + "='\n";
		text += "\toption endpoint '192.0.2." + std::to_string(i % 250 + 1) + ":51820'\n";
		text += "\tlist allowed_ips '10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) +
			".0/24'\n";
		text += "\toption persistent_keepalive '25'\n";
	}
	return text;
}

uci_context *open_context()
{
	uci_context *ctx = uci_alloc_context();
	if (ctx)
		uci_set_confdir(ctx, bench_dir.c_str());
	return ctx;
}

void per_section(benchmark::State &state, int n)
{
	state.counters["per_section"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate |
								      benchmark::Counter::kInvert);
}

void load_ours(benchmark::State &state, int n)
{
	std::string name = package_name(n);
	for (auto _ : state) {
		uci_context *ctx = open_context();
		uci_package *p;
		if (!ctx || uci_load(ctx, name.c_str(), &p) != UCI_OK || uci_section_count(p, "peer") != n - 1) {
			state.SkipWithError("load failed");
			uci_free_context(ctx);
			break;
		}
		uci_free_context(ctx);
	}
	per_section(state, n);
}

void load_peer(benchmark::State &state, int n)
{
	std::string path = package_path(n);
	for (auto _ : state) {
		std::string text = read_file(path);
		benchmark::DoNotOptimize(text.data());
	}
	per_section(state, n);
}

void change_ours(benchmark::State &state, int n)
{
	std::string name = package_name(n);
	for (auto _ : state) {
		state.PauseTiming();
		uci_context *ctx = open_context();
		uci_package *p;
		bool ok = ctx && uci_load(ctx, name.c_str(), &p) == UCI_OK;
		state.ResumeTiming();
		char path[64];
		for (int i = 0; ok && i < n - 1; i++) {
			snprintf(path, sizeof(path), "%s.@peer[%d].persistent_keepalive", name.c_str(), i);
			ok = qnuci_set(ctx, path, "15") == 0;
		}
		state.PauseTiming();
		uci_free_context(ctx);
		state.ResumeTiming();
		if (!ok) {
			state.SkipWithError("change failed");
			break;
		}
	}
	per_section(state, n);
}

/* Alternates one option between two values so that every commit has a
 * change to write and the file keeps its size. */
void commit_ours(benchmark::State &state, int n)
{
	std::string name = package_name(n);
	uci_context *ctx = open_context();
	uci_package *p;
	if (!ctx || uci_load(ctx, name.c_str(), &p) != UCI_OK) {
		state.SkipWithError("load failed");
		uci_free_context(ctx);
		return;
	}
	std::string option = name + ".wg1.mtu";
	bool flip = false;
	for (auto _ : state) {
		flip = !flip;
		if (qnuci_set(ctx, option.c_str(), flip ? "1420" : "1280") != 0 || qnuci_commit(ctx, name.c_str()) != 0) {
			state.SkipWithError(uci_last_error(ctx));
			break;
		}
	}
	uci_free_context(ctx);
	per_section(state, n);
}

void commit_peer(benchmark::State &state, int n)
{
	std::string path = package_path(n) + "-plain";
	std::string tmp = path + ".tmp";
	std::string text = read_file(package_path(n));
	for (auto _ : state) {
		int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
		if (fd >= 0)
			close(fd);
		ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
		int dfd = open(bench_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ok = ok && dfd >= 0 && fsync(dfd) == 0;
		if (dfd >= 0)
			close(dfd);
		if (!ok) {
			state.SkipWithError("plain write failed");
			break;
		}
	}
	per_section(state, n);
}

struct bench_entry {
	const char *name;
	void (*fn)(benchmark::State &, int);
};

const bench_entry benches[] = {
	{ "load_ours", load_ours },	{ "load_peer", load_peer },	{ "change_ours", change_ours },
	{ "commit_ours", commit_ours }, { "commit_peer", commit_peer },
};

/* Shared machines drift within a run: every contender runs in short rounds
 * interleaved with the others, and the fastest round of each is compared. */
constexpr int rounds = 3;

std::string bench_name(const char *name, int n)
{
	return std::string(name) + "/" + std::to_string(n);
}

void register_rounds()
{
	for (int round = 0; round < rounds; round++)
		for (int n : sizes)
			for (const bench_entry &b : benches)
				benchmark::RegisterBenchmark(bench_name(b.name, n).c_str(), b.fn, n)
					->MinTime(0.2)
					->Unit(benchmark::kMillisecond);
}

/* 0 when the benchmark did not run */
double per_section_ns(const fastest_reporter &rep, const char *name, int n)
{
	return rep.ns(bench_name(name, n)) / n;
}

void print_figures(const fastest_reporter &rep)
{
	const char *steps[] = { "load", "change", "commit" };
	for (const char *step : steps) {
		std::string ours = std::string(step) + "_ours", peer = std::string(step) + "_peer";
		double a = per_section_ns(rep, ours.c_str(), sizes[0]);
		double b = per_section_ns(rep, ours.c_str(), sizes[1]);
		if (a <= 0 || b <= 0)
			continue;
		std::printf("%s: %.0f ns per section at %d, %.0f ns at %d, growth factor %.2f\n", step, a, sizes[0], b,
			    sizes[1], b / a);
		for (int n : sizes) {
			double o = per_section_ns(rep, ours.c_str(), n), q = per_section_ns(rep, peer.c_str(), n);
			if (o > 0 && q > 0)
				std::printf("ratio %s ours/peer, %d sections: %.2f (%.0f ns / %.0f ns per section)\n", step,
					    n, o / q, o, q);
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	char tmpl[] = "/tmp/bench-store-XXXXXX";
	if (!mkdtemp(tmpl)) {
		std::perror("mkdtemp");
		return 1;
	}
	bench_dir = tmpl;
	for (int n : sizes) {
		std::ofstream(package_path(n)) << package_text(n);
		std::ofstream(package_path(n) + "-plain") << package_text(n);
	}
	register_rounds();
	fastest_reporter rep(fastest_reporter::by_function);
	if (!run_benchmarks(argc, argv, rep)) {
		fs::remove_all(bench_dir);
		return 1;
	}
	print_figures(rep);
	fs::remove_all(bench_dir);
	return 0;
}
