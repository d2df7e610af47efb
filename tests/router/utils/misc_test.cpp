/*
 * Checks small helpers against tables of inputs: error texts, file existence, address parsing and
 * the model name. Refusals are checked as closely as successes, since a refused address must leave
 * the caller's record as it was. The Model fixture needs a private mount namespace and skips its
 * test where none can be made.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "private_mounts.h"
#include "qn_utils.h"

namespace {

TEST(ErrMsg, KnownNumbersHaveTheirOwnTextOthersAGenericOne)
{
	// A set drops repeats, so five entries mean five different texts.
	std::set<std::string> seen;
	for (int n : { 11, 12, 13, 35, 36 }) {
		const char *text = gen_err_msg(n);
		ASSERT_NE(text, nullptr);
		EXPECT_GT(strlen(text), 0u);
		seen.insert(text);
	}
	EXPECT_EQ(seen.size(), 5u);
	const char *generic = gen_err_msg(0);
	ASSERT_NE(generic, nullptr);
	EXPECT_EQ(seen.count(generic), 0u);
	for (int n : { -1, 14, 20001012, INT_MIN, INT_MAX })
		EXPECT_STREQ(gen_err_msg(n), generic) << n;
}

TEST(FileExists, Table)
{
	char tmpl[] = "/tmp/qn_utils_exist.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl;
	std::ofstream(dir + "/file") << "x";
	// The link exists but its target does not, and the answer follows the target.
	ASSERT_EQ(symlink((dir + "/none").c_str(), (dir + "/dangling").c_str()), 0);

	EXPECT_NE(check_file_is_exist((dir + "/file").c_str()), 0);
	EXPECT_NE(check_file_is_exist(dir.c_str()), 0);
	EXPECT_EQ(check_file_is_exist((dir + "/none").c_str()), 0);
	EXPECT_EQ(check_file_is_exist((dir + "/dangling").c_str()), 0);
	EXPECT_EQ(check_file_is_exist(""), 0);
	EXPECT_EQ(check_file_is_exist(nullptr), 0);

	unlink((dir + "/dangling").c_str());
	unlink((dir + "/file").c_str());
	rmdir(dir.c_str());
}

struct addr_case {
	const char *text;
	uint32_t family;	/* 0: refused */
	// Network order; an IPv4 address fills the first four bytes and the other twelve must be zero.
	std::array<uint8_t, 16> bytes;
};

TEST(IpAddr, Table)
{
	const addr_case cases[] = {
		{ "192.168.1.1", 2, { 192, 168, 1, 1 } },
		{ "0.0.0.0", 2, {} },
		{ "255.255.255.255", 2, { 255, 255, 255, 255 } },
		{ "::1", 10, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } },
		{ "FD00:0::AB", 10, { 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab } },
		{ "::ffff:10.1.2.3", 10, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3 } },
		{ "", 0, {} },
		{ "1.2.3", 0, {} },
		{ "256.1.1.1", 0, {} },
		{ "1.2.3.4/24", 0, {} },
		{ " 1.2.3.4", 0, {} },
		{ "1.2.3.4 ", 0, {} },
		{ "fe80::1%eth0", 0, {} },
		{ "1::2::3", 0, {} },
		{ "router", 0, {} },
	};
	for (const addr_case &c : cases) {
		SCOPED_TRACE(c.text);
		qn_ip_addr rec;
		// The 0x5a fill shows a write on refusal, and an address byte left unset on success.
		memset(&rec, 0x5a, sizeof rec);
		qn_ip_addr before = rec;
		int rc = ip_addr_str_to_bin(c.text, &rec);
		if (c.family == 0) {
			EXPECT_NE(rc, 0);
			EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0) << "record touched";
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(rec.family, c.family);
		EXPECT_EQ(memcmp(rec.addr, c.bytes.data(), 16), 0);
	}
	static_assert(sizeof(qn_ip_addr) == 20);
	qn_ip_addr rec{};
	EXPECT_NE(ip_addr_str_to_bin(nullptr, &rec), 0);
	EXPECT_NE(ip_addr_str_to_bin("1.2.3.4", nullptr), 0);
}

/* The model file sits at a fixed path under /tmp; a private mount namespace
 * with its own /tmp lets the test write it without touching the machine. */
struct Model : ::testing::Test {
	// Set only once the tmpfs is up, so TearDown after a skip does not detach the machine's own
	// /tmp.
	bool mounted = false;

	void SetUp() override
	{
		// The tmpfs is tried only inside the new namespace.
		if (!enter_private_mount_ns() || !mount_tmpfs("/tmp", "mode=1777"))
			GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
		mounted = true;
	}
	void TearDown() override
	{
		if (mounted)
			umount2("/tmp", MNT_DETACH);
	}
};

TEST_F(Model, FirstLineOfBoardName)
{
	EXPECT_EQ(qn_get_model(), nullptr) << "no /tmp/sysinfo";
	ASSERT_EQ(mkdir("/tmp/sysinfo", 0755), 0);
	EXPECT_EQ(qn_get_model(), nullptr) << "no board_name";

	// Only the first line counts, without its newline and with its case kept; 300 characters are
	// cut to 127. An empty file gives an empty string, not null.
	const std::pair<std::string, std::string> cases[] = {
		{ "tq140\n", "tq140" },
		{ "tq140", "tq140" },
		{ "tq230\nsecond line\n", "tq230" },
		{ "TQ140\n", "TQ140" },
		{ "\n", "" },
		{ "", "" },
		{ std::string(300, 'a'), std::string(127, 'a') },
	};
	for (const auto &[content, model] : cases) {
		// The temporary stream closes at the end of the statement, so the text is in the file
		// before the read.
		std::ofstream("/tmp/sysinfo/board_name", std::ios::trunc) << content;
		const char *got = qn_get_model();
		ASSERT_NE(got, nullptr) << content;
		EXPECT_EQ(got, model);
	}
}

} // namespace
