/*
 * The reporter the benchmarks take their ratios from: it prints the usual
 * table and keeps the fastest time per iteration, in nanoseconds, of every
 * benchmark's rounds, so that a busy moment on a shared machine does not
 * skew a ratio.
 */
#ifndef BENCH_BENCH_RATIO_H
#define BENCH_BENCH_RATIO_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class fastest_reporter : public benchmark::ConsoleReporter {
public:
	/* Which name a run is kept under: the one it was registered with, or
	 * the run's whole name, arguments and options included. */
	enum keyed_by { by_function, by_run };

	explicit fastest_reporter(keyed_by key, OutputOptions opts = OO_Defaults) : ConsoleReporter(opts), kept_by(key) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs)
			if (r.run_type == Run::RT_Iteration && !r.error_occurred)
				keep_fastest(kept_by == by_run ? r.benchmark_name() : r.run_name.function_name, ns_per_iteration(r));
		ConsoleReporter::ReportRuns(runs);
	}

	/* The fastest nanoseconds per iteration under name; 0 when it did not run. */
	double ns(const std::string &name) const
	{
		auto it = fastest.find(name);
		return it == fastest.end() ? 0 : it->second;
	}

private:
	keyed_by kept_by;
	std::map<std::string, double> fastest;

	static double ns_per_iteration(const Run &r)
	{
		return r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
		       benchmark::GetTimeUnitMultiplier(r.time_unit);
	}

	void keep_fastest(const std::string &name, double t)
	{
		auto it = fastest.find(name);
		if (it == fastest.end() || t < it->second)
			fastest[name] = t;
	}
};

/* Takes the library's options off the command line and runs every registered
 * benchmark through rep, the table flushed before the figures that follow it;
 * false, once the library has named them, when arguments it does not know
 * are left. */
inline bool run_benchmarks(int &argc, char **argv, fastest_reporter &rep)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return false;
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::Shutdown();
	std::fflush(stdout);
	return true;
}

#endif
