/* WireGuard links over rtnetlink: listing, creation, deletion. */
#include "alloc_seam.h"
#include "peer_test.h"
#include "scripted_peer.h"
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

namespace sp = scripted_peer;

namespace {

/* The link messages of a dump (shadowing link(2) in this file). */
using sp::link;

class Links : public peer_test {};

TEST_F(Links, AddAndDeleteNameTheKind)
{
	struct {
		int (*fn)(const char *);
		uint16_t type;
		uint16_t flags;
	} const cases[] = {
		{wg_add_device, RTM_NEWLINK, 0x605},
		{wg_del_device, RTM_DELLINK, 0x005},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		sp::reset();
		sp::reply(sp::ack(0));
		alloc_seam_begin(0);
		errno = EBADF; /* success clears a cause left from before */
		EXPECT_EQ(c.fn("wg7"), 0);
		EXPECT_EQ(errno, 0);
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::last_bus(), NETLINK_ROUTE);
		ASSERT_EQ(sp::requests().size(), 1u);
		const sp::bytes &req = sp::requests()[0];
		const sp::bytes expected = sp::message(c.type, c.flags, sp::seq_of(req))
						   .extra(sizeof(struct ifinfomsg))
						   .put_strz(IFLA_IFNAME, "wg7")
						   .begin(IFLA_LINKINFO)
						   .put_strz(IFLA_INFO_KIND, "wireguard")
						   .end()
						   .data();
		EXPECT_EQ(req, expected);
		EXPECT_EQ(sp::open_sockets(), 0);
	}
}

TEST_F(Links, AddFailuresReturnTheCauseAndReleaseEverything)
{
	const failure_case cases[] = {
		{"buffer", [] {}, ENOMEM, 1},
		{"socket", [] { sp::fail_call(sp::call::open, 1, EMFILE); }, EMFILE},
		{"bind", [] { sp::fail_call(sp::call::bind, 1, EPERM); }, EPERM},
		{"send", [] { sp::fail_call(sp::call::sendto, 1, ENOBUFS); }, ENOBUFS},
		{"receive", [] { sp::reply_failure(EINTR); }, EINTR},
		{"refused", [] { sp::reply(sp::ack(-EEXIST)); }, EEXIST},
		{"short error", [] { sp::reply(sp::short_ack(-EEXIST, 20)); }, EBADMSG},
	};
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.name);
		sp::reset();
		c.script();
		alloc_seam_begin(c.fail_at);
		EXPECT_EQ(wg_add_device("wg0"), -c.err);
		EXPECT_EQ(errno, c.err);
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::open_sockets(), 0);
	}
}

/* The names of a listing, up to its empty name. */
std::vector<std::string> names_of(const char *list)
{
	std::vector<std::string> out;
	for (const char *p = list; *p; p += strlen(p) + 1)
		out.emplace_back(p);
	return out;
}

TEST_F(Links, ListingRequestIsTheShortDump)
{
	sp::reply(sp::done(0));
	char *list = wg_list_device_names();
	ASSERT_NE(list, nullptr);
	free(list);
	ASSERT_EQ(sp::requests().size(), 1u);
	const sp::bytes &req = sp::requests()[0];
	EXPECT_EQ(req, sp::message(RTM_GETLINK, 0x305, sp::seq_of(req)).extra(sizeof(struct ifinfomsg)).data());
	EXPECT_EQ(req.size(), 32u);
}

/* A WireGuard link message carrying two names. */
sp::bytes named_twice(const char *first, const char *second)
{
	sp::message m(RTM_NEWLINK, NLM_F_MULTI);
	m.extra(sizeof(struct ifinfomsg)).put_strz(IFLA_IFNAME, first).put_strz(IFLA_IFNAME, second);
	m.begin(IFLA_LINKINFO).put_strz(IFLA_INFO_KIND, "wireguard").end();
	return m.data();
}

/* A WireGuard link message whose name attribute has no terminating zero. */
sp::bytes unterminated(const char *name)
{
	sp::message m(RTM_NEWLINK, NLM_F_MULTI);
	m.extra(sizeof(struct ifinfomsg)).put(IFLA_IFNAME, name, strlen(name));
	m.begin(IFLA_LINKINFO).put_strz(IFLA_INFO_KIND, "wireguard").end();
	return m.data();
}

struct listing_case {
	const char *name;
	std::vector<sp::bytes> datagrams;
	std::vector<std::string> names;
};

TEST_F(Links, ListingKeepsOnlyNamedWireGuardLinks)
{
	const listing_case cases[] = {
		{"none", {sp::datagram({link("lo", nullptr), link("br-lan", "bridge"), sp::done(0)})}, {}},
		{"mixed over two datagrams",
		 {sp::datagram({link("wg0", "wireguard"), link("eth0", nullptr), link(nullptr, "wireguard")}),
		  sp::datagram({link("", "wireguard"), link("wgx", "wireguardx"), link("wg1", "wireguard"), sp::done(0)})},
		 {"wg0", "wg1"}},
		{"a name without its zero is bounded by its attribute",
		 {sp::datagram({unterminated("wg5"), link("wg6", "wireguard"), sp::done(0)})},
		 {"wg5", "wg6"}},
		{"a second name in one message replaces the first",
		 {sp::datagram({link("wg0", "wireguard"), named_twice("old", "wg9"), sp::done(0)})},
		 {"wg0", "wg9"}},
		{"interrupted dump keeps what it has",
		 {sp::datagram({link("wg0", "wireguard")}),
		  sp::datagram({link("wg1", "wireguard", NLM_F_MULTI | NLM_F_DUMP_INTR), sp::done(0)})},
		 {"wg0"}},
	};
	for (const listing_case &c : cases) {
		SCOPED_TRACE(c.name);
		sp::reset();
		sp::reply_all(c.datagrams);
		errno = EBADF;
		alloc_seam_begin(0);
		char *list = wg_list_device_names();
		ASSERT_NE(list, nullptr);
		EXPECT_EQ(errno, 0);
		EXPECT_EQ(alloc_seam_now().outstanding, 1);
		EXPECT_EQ(names_of(list), c.names);
		free(list);
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::pending(), 0u);
	}
}

/* Every name is 14 characters; 700 of them need well over twice the first block. */
std::vector<std::string> many_names(int count = 700)
{
	std::vector<std::string> names;
	for (int i = 0; i < count; ++i) {
		char name[16];
		snprintf(name, sizeof name, "wg-site-%06d", i % 1000000);
		names.emplace_back(name);
	}
	return names;
}

TEST_F(Links, ListingGrowsAndStaysTerminated)
{
	const std::vector<std::string> names = many_names();
	sp::reply_all(sp::link_dump(names));
	alloc_seam_begin(0);
	char *list = wg_list_device_names();
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(names_of(list), names);
	const size_t used = names.size() * 15;
	EXPECT_GE(alloc_seam_size(list), 2 * wgctl_buffer_size());
	EXPECT_EQ(list[used], '\0');
	free(list);
	alloc_seam_end();
	EXPECT_EQ(alloc_seam_now().outstanding, 0);
}

/* Names that take exactly `total` bytes of a listing, their zeros included:
 * 15 characters each, the last two shorter where needed (no name is empty). */
std::vector<std::string> names_taking(size_t total)
{
	std::vector<std::string> names;
	while (total > 0) {
		size_t take = total < 16 ? total : 16;
		if (total - take == 1)
			take = 15;
		names.push_back(std::string(take - 1, static_cast<char>('a' + names.size() % 26)));
		total -= take;
	}
	return names;
}

/* The first block is filled up to its last byte, to one byte short of it and
 * to one byte past it: however the names fall, a zero follows the last one
 * inside the block as asked for (the allocation seam fills what the heap
 * adds past it with non-zero bytes, so a read past it shows here too). */
TEST_F(Links, ListingThatFillsTheFirstBlockStaysTerminated)
{
	const size_t block = wgctl_buffer_size();
	for (const size_t used : {block - 1, block, block + 1}) {
		SCOPED_TRACE(used);
		const std::vector<std::string> names = names_taking(used);
		sp::reset();
		sp::reply_all(sp::link_dump(names));
		char *list = wg_list_device_names();
		ASSERT_NE(list, nullptr);
		EXPECT_GT(alloc_seam_size(list), used) << "the block asked for holds the names and a zero after them";
		EXPECT_EQ(list[used], '\0');
		EXPECT_EQ(names_of(list), names);
		free(list);
	}
}

TEST_F(Links, ListingFailuresReleaseTheBlock)
{
	const failure_case cases[] = {
		{"result block", [] {}, ENOMEM, 1},
		{"message buffer", [] {}, ENOMEM, 2},
		{"socket", [] { sp::fail_call(sp::call::open, 1, EACCES); }, EACCES},
		{"send", [] { sp::fail_call(sp::call::sendto, 1, ENOBUFS); }, ENOBUFS},
		{"receive mid-dump", [] { sp::reply(link("wg0", "wireguard")); sp::reply_failure(ENOBUFS); }, ENOBUFS},
		{"refused", [] { sp::reply(sp::ack(-EPERM)); }, EPERM},
		/* A link left out for want of room would make the rest look like
		 * the whole set of links. */
		{"growth", [] { sp::reply_all(sp::link_dump(many_names())); }, ENOMEM, 3},
	};
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.name);
		sp::reset();
		c.script();
		errno = 0;
		alloc_seam_begin(c.fail_at);
		EXPECT_EQ(wg_list_device_names(), nullptr);
		EXPECT_EQ(errno, c.err);
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::open_sockets(), 0);
	}
}

/* Fails each allocation of a listing that must grow once, in turn: every
 * failure drops the listing with ENOMEM, and nothing is ever left allocated
 * or open. */
TEST_F(Links, EveryAllocationFailureIsClean)
{
	const std::vector<std::string> names = many_names(300);
	const std::vector<sp::bytes> dump = sp::link_dump(names);
	long failed_listings = 0;
	for (long fail_at = 1;; ++fail_at) {
		SCOPED_TRACE(fail_at);
		sp::reset();
		sp::reply_all(dump);
		errno = 0;
		alloc_seam_begin(fail_at);
		char *list = wg_list_device_names();
		const int err = errno;
		const alloc_window w = alloc_seam_now();
		const long attempts = w.allocations;
		if (w.injected) {
			EXPECT_EQ(list, nullptr);
			EXPECT_EQ(err, ENOMEM);
			failed_listings += list == nullptr;
		} else {
			ASSERT_NE(list, nullptr);
			EXPECT_EQ(names_of(list), names);
		}
		free(list);
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::open_sockets(), 0);
		if (!w.injected) {
			/* The two buffers and the one growth: names are copied
			 * straight from the replies into the list. */
			EXPECT_EQ(attempts, 3);
			EXPECT_EQ(failed_listings, attempts);
			break;
		}
	}
}

} // namespace
