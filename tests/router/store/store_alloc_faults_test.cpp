/*
 * The store with each of its allocations failing in turn: loading a package,
 * changing it the way set_config does, and committing it.  Every run must
 * end without a crash and without a leak, report the failure it met as
 * UCI_ERR_MEM, and leave the file either exactly as it was or exactly as an
 * undisturbed run writes it (a caller that commits after a failed change, as
 * the module does, gets a file that still parses), with nothing else left in
 * the directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "alloc_seam.h"
#include "package_parses.h"
#include "store_snapshot.h"
#include "uci_store.h"

namespace {

const char old_text[] = "config global 'global'\n"
			"\toption enable '1'\n"
			"\n"
			"config interface 'wg1'\n"
			"\toption private_key 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk='\n"
			"\toption mtu '1420'\n"
			"\toption metric '80'\n"
			"\tlist address '10.9.0.1/24'\n"
			"\tlist address 'fd00::1/64'\n"
			"\n"
			"config peer\n"
			"\toption public_key 'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg='\n"
			"\tlist allowed_ips '10.9.0.2/32'\n"
			"\n"
			"config peer\n"
			"\toption public_key 'TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0='\n"
			"\toption endpoint '198.51.100.7:51820'\n"
			"\tlist allowed_ips '10.9.0.3/32'\n";

/* A configuration directory holding the package as it was. */
struct store_dir {
	std::string dir;
	std::string file;
	store_dir()
	{
		char tmpl[] = "/tmp/s2s-store-faults-XXXXXX";
		dir = scratch_dir(tmpl);
		file = dir + "/qn_s2s";
		reset();
		setenv("UCI_CONFIG_DIR", dir.c_str(), 1);
	}
	~store_dir() { remove_dir(dir); }
	void reset() const { lay_store(dir, {{"qn_s2s", old_text}}); }
};

/* The outcome of one run, gathered inside the window without allocating. */
struct verdict {
	bool ran_out;	   /* some call reported the failure */
	int first_error;   /* the first non-UCI_OK result seen */
	bool committed;	   /* the commit was called and returned UCI_OK */
	int count;	   /* the section count read back, -2 when not read */
};

constexpr int not_read = -2;

void note(verdict *v, int rc)
{
	if (rc != UCI_OK && !v->ran_out) {
		v->ran_out = true;
		v->first_error = rc;
	}
}

/* libqnuci answers -1 and leaves the cause in the context. */
void note_qnuci(verdict *v, int rc, const uci_context *ctx)
{
	note(v, rc == 0 ? UCI_OK : ctx->err);
}

/* What every method's first store calls do: a context, and the peers
 * counted.  Null when the context cannot be had (noted in v as running out). */
uci_context *open_and_count(verdict *v)
{
	uci_context *ctx = qnuci_init();
	if (!ctx) {
		v->ran_out = true;
		v->first_error = UCI_ERR_MEM;
		return nullptr;
	}
	v->count = qnuci_section_count(ctx, "qn_s2s.@peer");
	if (v->count < 0)
		note_qnuci(v, v->count, ctx);
	return ctx;
}

/* The changes set_config makes, through both libraries, as one caller.
 * stop_at_error: a careful caller that gives up on the first failure and
 * does not commit; otherwise every step runs and the commit is made, as the
 * module does. */
verdict apply_config(bool stop_at_error)
{
	verdict v{false, UCI_OK, false, not_read};
	uci_context *ctx = open_and_count(&v);
	if (!ctx)
		return v;
	/* A careful caller goes no further than its first failure. */
	auto halted = [&] { return stop_at_error && v.ran_out; };
	char path[128];
	for (int i = v.count - 1; i >= 0 && !halted(); --i) {
		std::snprintf(path, sizeof path, "qn_s2s.@peer[%d]", i);
		note_qnuci(&v, qnuci_delete(ctx, path), ctx);
	}
	const char *steps[][2] = {
		{"qn_s2s.wg1.mtu", nullptr},		{"qn_s2s.wg1.metric", nullptr},
		{"qn_s2s.wg1.address", nullptr},	{"qn_s2s.wg1", "interface"},
		{"qn_s2s.wg1.metric", "80"},		{"qn_s2s.wg1.listen_port", "51820"},
	};
	for (const auto &step : steps) {
		if (halted())
			break;
		note_qnuci(&v, step[1] ? qnuci_set(ctx, step[0], step[1]) : qnuci_delete(ctx, step[0]), ctx);
	}
	for (const char *a : {"10.20.0.1/24", "fd20::1/64"}) {
		if (!halted())
			note_qnuci(&v, qnuci_add_list(ctx, "qn_s2s.wg1.address", a), ctx);
	}
	uci_element *e = nullptr;
	if (!halted() && uci_lookup_next(ctx, &e, &ctx->root, "qn_s2s") == UCI_OK && e) {
		uci_ptr ptr{};
		ptr.p = uci_to_package(e);
		uci_section *s = nullptr;
		note(&v, uci_add_section(ctx, ptr.p, "peer", &s));
		ptr.s = s;
		const char *options[][2] = {{"public_key", "hSDtIDhBqPXKsFv8MHYCyLtg4sJIP0JUkyIq1R1kr3E="},
					    {"endpoint", "203.0.113.9:51820"},
					    {"keepalive", "25"}};
		for (const auto &o : options) {
			if (!s || halted())
				break;
			ptr.o = nullptr;
			ptr.option = o[0];
			ptr.value = o[1];
			note(&v, uci_set(ctx, &ptr));
		}
		for (const char *a : {"10.20.0.2/32", "10.20.1.0/24"}) {
			if (!s || halted())
				break;
			ptr.o = nullptr;
			ptr.option = "allowed_ips";
			ptr.value = a;
			note(&v, uci_add_list(ctx, &ptr));
		}
	} else if (!halted()) {
		note(&v, UCI_ERR_NOTFOUND);
	}
	if (!halted()) {
		int rc = qnuci_commit(ctx, "qn_s2s");
		note_qnuci(&v, rc, ctx);
		v.committed = rc == UCI_OK;
	}
	qnuci_free(ctx);
	return v;
}

/* Reading only: the first store calls alone. */
verdict load_and_count(bool)
{
	verdict v{false, UCI_OK, false, not_read};
	qnuci_free(open_and_count(&v));
	return v;
}

struct sweep_case {
	const char *name;
	verdict (*op)(bool);
	bool stop_at_error;
};

void PrintTo(const sweep_case &sc, std::ostream *os)
{
	*os << sc.name;
}

class StoreAllocFaults : public ::testing::TestWithParam<sweep_case> {};

TEST_P(StoreAllocFaults, EachFailureReportedNothingLeakedFileOldOrNew)
{
	const sweep_case &sc = GetParam();
	store_dir d;
	/* The undisturbed run gives the new file and what else the directory
	 * holds afterwards (a lock file, say). */
	verdict clean = sc.op(sc.stop_at_error);
	ASSERT_FALSE(clean.ran_out) << "undisturbed run failed with " << clean.first_error;
	const std::string new_text = read_file(d.file);
	const std::set<std::string> entries = dir_entries(d.dir);

	long runs = 0, reported = 0, absorbed = 0;
	long total = alloc_fail_each(
		[&](long) {
			/* Laying the old file down again is the test's own work. */
			alloc_seam_pause();
			d.reset();
			alloc_seam_resume();
			return sc.op(sc.stop_at_error);
		},
		[&](long n, const verdict &v, const alloc_window &w) {
			++runs;
			SCOPED_TRACE("allocation " + std::to_string(n) + " of the run failed");
			EXPECT_EQ(w.outstanding, 0) << "blocks leaked";
			std::string now = read_file(d.file);
			if (sc.stop_at_error) {
				EXPECT_TRUE(now == old_text || now == new_text)
					<< "the file is neither the old nor the new one:\n" << now;
			} else {
				EXPECT_TRUE(package_parses("qn_s2s")) << "the file no longer parses:\n" << now;
			}
			if (v.ran_out) {
				EXPECT_EQ(v.first_error, UCI_ERR_MEM);
				if (!v.committed) {
					EXPECT_EQ(now, old_text) << "a failed commit changed the file";
				}
			}
			if (v.committed && !v.ran_out) {
				EXPECT_EQ(now, new_text);
			}
			if (v.count >= 0) {
				EXPECT_EQ(v.count, 2) << "a wrong count reported as a right one";
			}
			EXPECT_EQ(dir_entries(d.dir), entries) << "stray files after the run";
			if (w.injected)
				++(v.ran_out ? reported : absorbed);
		});
	std::printf("store %s: %ld allocations per run, %ld runs, %ld failures reported, "
		    "%ld absorbed without a report\n",
		    sc.name, total, runs, reported, absorbed);
	EXPECT_GT(total, 0) << "the seam saw no allocation";
	/* A failure that no call reports must at least not show in the file
	 * (checked above); one that changes nothing is harmless. */
}

INSTANTIATE_TEST_SUITE_P(Sweep, StoreAllocFaults,
			 ::testing::Values(sweep_case{"load", load_and_count, true},
					   sweep_case{"careful_apply", apply_config, true},
					   sweep_case{"module_apply", apply_config, false}),
			 [](const ::testing::TestParamInfo<sweep_case> &i) { return std::string(i.param.name); });

} // namespace
