/*
 * The device functions with each of their own allocations failed in turn,
 * against the scripted netlink peer: the family lookup (genl_conn_open), the
 * link listing (wg_list_device_names) and a device read (wg_get_device) whose
 * peers the kernel split over several messages, once straight and once after
 * an interrupted dump.  Every failed run must say ENOMEM, hand back nothing,
 * leave no block allocated and no socket open; the run without a failure must
 * give the whole answer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_seam.h"
#include "sample_tree.h"
#include "scripted_peer.h"
#include "wgctl_api.h"
#include "wgctl_internal.h"

namespace sp = scripted_peer;

namespace {

/* What one run handed back, gathered inside the window. */
struct outcome {
	bool failed;   /* null, or a negative result */
	int err;       /* errno after the call */
	int result;    /* the negative result where there is one */
	size_t items;  /* names listed, or peers read */
	size_t extras; /* allowed IPs read over all peers */
};

/* ---- the family lookup ------------------------------------------------------ */

outcome open_family()
{
	sp::reset();
	sp::reply_family();
	genl_conn *conn;
	const int rc = genl_conn_open(&conn, "wireguard", 1);
	outcome o{rc != 0, -rc, rc, 0, 0};
	if (conn) {
		o.items = conn->id == sp::wireguard_family_id;
		genl_conn_close(conn);
	}
	return o;
}

/* ---- the listing ------------------------------------------------------------ */

/* Enough names that the result block has to grow once. */
constexpr size_t listed_links = 400;

outcome list_links()
{
	sp::reset();
	std::vector<std::string> names;
	for (size_t i = 0; i < listed_links; ++i) {
		char name[16];
		std::snprintf(name, sizeof name, "wg-site-%05zu", i);
		names.emplace_back(name);
	}
	sp::reply_all(sp::link_dump(names));
	errno = 0;
	char *list = wg_list_device_names();
	outcome o{list == nullptr, errno, 0, 0, 0};
	for (const char *p = list; p && *p; p += std::strlen(p) + 1)
		++o.items;
	std::free(list);
	return o;
}

/* ---- the device read -------------------------------------------------------- */

constexpr size_t dump_peers = 6, ips_per_peer = 40;

/* A device of six peers with forty allowed IPs each; in 1 KiB messages every
 * peer arrives in several parts.  Made on the first run, inside its window,
 * where building the tree is the test's own work. */
const std::vector<sp::bytes> &dump()
{
	static const std::vector<sp::bytes> d = [] {
		alloc_seam_pause();
		const sample_tree::tree dev(sample_tree::make_device("wg1", dump_peers, ips_per_peer));
		std::vector<sp::bytes> replies = sp::device_dump(*dev, 1024);
		alloc_seam_resume();
		return replies;
	}();
	return d;
}

void reply_dump(bool interrupted)
{
	std::vector<sp::bytes> d = dump();
	if (interrupted) {
		/* The kernel's mark on a reply when the device changed mid-dump. */
		nlmsghdr h;
		std::memcpy(&h, d[1].data(), sizeof h);
		h.nlmsg_flags |= NLM_F_DUMP_INTR;
		std::memcpy(d[1].data(), &h, sizeof h);
		/* The rest of that dump goes with the socket the reader closes. */
		d.resize(2);
	}
	for (const sp::bytes &datagram : d)
		sp::reply(datagram);
}

outcome read_device(bool interrupted_first)
{
	sp::reset();
	sp::reply_family();
	if (interrupted_first) {
		reply_dump(true);
		sp::reply_family();
	}
	reply_dump(false);
	static wg_device_rec untouched;
	wg_device_rec *dev = &untouched;
	errno = 0;
	int rc = wg_get_device(&dev, "wg1");
	outcome o{rc != 0, errno, rc, 0, 0};
	if (rc != 0) {
		if (dev)
			o.err = -1; /* a failure must clear the result slot */
		dev = nullptr;
	}
	for (const wg_peer_rec *p = dev ? dev->first_peer : nullptr; p; p = p->next_peer) {
		++o.items;
		for (const wg_allowed_ip_rec *ip = p->first_allowed_ip; ip; ip = ip->next_allowed_ip)
			++o.extras;
	}
	wg_free_device(dev);
	return o;
}

/* ---- the sweep -------------------------------------------------------------- */

struct sweep_case {
	const char *name;
	outcome (*op)();
	size_t items, extras; /* the whole answer */
	bool negative_result; /* failures also come back as -ENOMEM */
};

void PrintTo(const sweep_case &c, std::ostream *os)
{
	*os << c.name;
}

class WgctlAllocFaults : public ::testing::TestWithParam<sweep_case> {};

TEST_P(WgctlAllocFaults, EachFailureIsENOMEMAndReleasesEverything)
{
	const sweep_case &c = GetParam();
	long runs = 0, failed = 0;
	const long total = alloc_fail_each([&](long) { return c.op(); },
					   [&](long n, const outcome &o, const alloc_window &w) {
		++runs;
		SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
		EXPECT_EQ(w.outstanding, 0) << "blocks left allocated";
		EXPECT_EQ(sp::open_sockets(), 0) << "a socket left open";
		if (w.injected) {
			/* No allocation is optional: a call that went on without
			 * one would hand back less than the whole answer as if it
			 * were all (a listing short of a link, say). */
			EXPECT_TRUE(o.failed) << o.items << " items handed back";
			failed += o.failed;
			EXPECT_EQ(o.err, ENOMEM);
			if (c.negative_result) {
				EXPECT_EQ(o.result, -ENOMEM);
			}
			return;
		}
		EXPECT_FALSE(o.failed) << "errno " << o.err;
		EXPECT_EQ(o.items, c.items);
		EXPECT_EQ(o.extras, c.extras);
	});
	std::printf("%s: %ld allocations per run, %ld runs, %ld failed with ENOMEM\n", c.name, total, runs, failed);
	EXPECT_GT(total, 0);
	EXPECT_EQ(failed, total);
}

INSTANTIATE_TEST_SUITE_P(
	Sweep, WgctlAllocFaults,
	::testing::Values(sweep_case{"genl_conn_open", open_family, 1, 0, true},
			  sweep_case{"wg_list_device_names", list_links, listed_links, 0, false},
			  sweep_case{"wg_get_device", [] { return read_device(false); }, dump_peers,
				     dump_peers * ips_per_peer, true},
			  sweep_case{"wg_get_device_after_interrupted_dump", [] { return read_device(true); },
				     dump_peers, dump_peers * ips_per_peer, true}),
	[](const ::testing::TestParamInfo<sweep_case> &i) { return std::string(i.param.name); });

/* The allocation inside libmnl's socket open is not ours to count; the peer
 * fails it the way libmnl reports it. */
TEST(WgctlAllocFaults, SocketWithoutMemory)
{
	sp::reset();
	sp::fail_call(sp::call::open, 1, ENOMEM);
	genl_conn *conn;
	EXPECT_EQ(genl_conn_open(&conn, "wireguard", 1), -ENOMEM);
	EXPECT_EQ(conn, nullptr);

	sp::reset();
	sp::fail_call(sp::call::open, 1, ENOMEM);
	EXPECT_EQ(wg_list_device_names(), nullptr);
	EXPECT_EQ(errno, ENOMEM);

	sp::reset();
	sp::fail_call(sp::call::open, 1, ENOMEM);
	wg_device_rec *dev = nullptr;
	EXPECT_EQ(wg_get_device(&dev, "wg1"), -ENOMEM);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(dev, nullptr);
	EXPECT_EQ(sp::open_sockets(), 0);
}

} // namespace
