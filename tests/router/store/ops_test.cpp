// The operations on a handle: paths, counting, deletion by index, the
// section calls of libuci, and what a commit keeps.
#include "store_fixture.h"

#include <vector>

namespace {

const char peers_file[] = "config peer\n\toption id 'A'\n"
			  "config interface 'wg1'\n\toption mtu '1420'\n"
			  "config peer\n\toption id 'B'\n"
			  "config peer 'np'\n\toption id 'N'\n"
			  "config peer\n\toption id 'C'\n"
			  "config global 'global'\n\toption enable '1'\n";

std::vector<std::string> peer_ids(uci_context *ctx, const char *pkg = "p")
{
	std::vector<std::string> ids;
	int n = qnuci_section_count(ctx, (std::string(pkg) + ".@peer").c_str());
	for (int i = 0; i < n; i++) {
		std::string path = std::string(pkg) + ".@peer[" + std::to_string(i) + "].id";
		const char *v = qnuci_get(ctx, path.c_str());
		ids.push_back(v ? v : "?");
	}
	return ids;
}

TEST_F(StoreDir, CountsAndDeletesFromTheHighestIndexDown)
{
	write("p", peers_file);
	uci_context *ctx = open();
	ASSERT_EQ(qnuci_section_count(ctx, "p.@peer"), 4);
	EXPECT_EQ(qnuci_section_count(ctx, "p.@interface"), 1);
	EXPECT_EQ(qnuci_section_count(ctx, "p.@nothing"), 0);
	EXPECT_EQ(peer_ids(ctx), (std::vector<std::string>{ "A", "B", "N", "C" }));
	EXPECT_STREQ(qnuci_get(ctx, "p.@peer[-1].id"), "C");

	std::vector<std::string> left = { "A", "B", "N", "C" };
	for (int i = 3; i >= 0; i--) {
		std::string path = "p.@peer[" + std::to_string(i) + "]";
		ASSERT_EQ(qnuci_delete(ctx, path.c_str()), 0);
		left.pop_back();
		EXPECT_EQ(peer_ids(ctx), left) << "after deleting " << path;
	}
	EXPECT_EQ(qnuci_section_count(ctx, "p.@peer"), 0);
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0);
	qnuci_free(ctx);

	EXPECT_EQ(read("p"), "\nconfig interface 'wg1'\n\toption mtu '1420'\n\n"
			     "config global 'global'\n\toption enable '1'\n\n");
}

/* The way the tunnel's configuration method writes its peers: straight
 * through libuci on the handle, after path calls have loaded the package. */
TEST_F(StoreDir, AddsPeersThroughLibuciOnTheSameHandle)
{
	write("p", peers_file);
	uci_context *ctx = open();
	for (int i = qnuci_section_count(ctx, "p.@peer") - 1; i >= 0; i--)
		ASSERT_EQ(qnuci_delete(ctx, ("p.@peer[" + std::to_string(i) + "]").c_str()), 0);
	ASSERT_EQ(qnuci_delete(ctx, "p.wg1.mtu"), 0);

	for (const char *key : { "K1", "K2" }) {
		uci_element *e = nullptr;
		ASSERT_EQ(uci_lookup_next(ctx, &e, &ctx->root, "p"), UCI_OK);
		uci_ptr ptr = {};
		ptr.p = uci_to_package(e);
		ASSERT_EQ(uci_add_section(ctx, ptr.p, "peer", &ptr.s), UCI_OK);
		ptr.o = nullptr;
		ptr.option = "public_key";
		ptr.value = key;
		ASSERT_EQ(uci_set(ctx, &ptr), UCI_OK);
		for (const char *ip : { "10.0.0.0/24", "fd00::/64" }) {
			ptr.o = nullptr;
			ptr.option = "allowed_ips";
			ptr.value = ip;
			ASSERT_EQ(uci_add_list(ctx, &ptr), UCI_OK);
		}
	}
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0);
	qnuci_free(ctx);

	ctx = open();
	ASSERT_EQ(qnuci_section_count(ctx, "p.@peer"), 2);
	EXPECT_STREQ(qnuci_get(ctx, "p.@peer[0].public_key"), "K1");
	EXPECT_STREQ(qnuci_get(ctx, "p.@peer[1].public_key"), "K2");
	uci_option *o = qnuci_get_option(ctx, "p.@peer[1].allowed_ips");
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->type, UCI_TYPE_LIST);
	EXPECT_EQ(qnuci_get(ctx, "p.wg1.mtu"), nullptr);
	EXPECT_STREQ(qnuci_get(ctx, "p.global.enable"), "1");
	qnuci_free(ctx);
}

TEST_F(StoreDir, LookupOfAPackageNotLoadedFails)
{
	write("p", peers_file);
	uci_context *ctx = open();
	uci_element *e = nullptr;
	EXPECT_EQ(uci_lookup_next(ctx, &e, &ctx->root, "p"), UCI_ERR_NOTFOUND);
	ASSERT_EQ(qnuci_section_count(ctx, "p.@peer"), 4);
	EXPECT_EQ(uci_lookup_next(ctx, &e, &ctx->root, "p"), UCI_OK);
	qnuci_free(ctx);
}

TEST_F(StoreDir, NothingIsStoredWithoutCommit)
{
	write("p", peers_file);
	uci_context *ctx = open();
	ASSERT_EQ(qnuci_set(ctx, "p.wg1.mtu", "1280"), 0);
	ASSERT_EQ(qnuci_delete(ctx, "p.@peer[0]"), 0);
	EXPECT_STREQ(qnuci_get(ctx, "p.wg1.mtu"), "1280");
	qnuci_free(ctx);
	EXPECT_EQ(read("p"), peers_file);
}

/* A method that holds its handle while an inner one commits through its own:
 * the outer commit must not bring back what the inner one changed. */
TEST_F(StoreDir, CommitKeepsWhatAnotherHandleCommittedMeanwhile)
{
	write("p", peers_file);
	uci_context *outer = open();
	ASSERT_EQ(qnuci_section_count(outer, "p.@peer"), 4);

	uci_context *inner = open();
	ASSERT_EQ(qnuci_set(inner, "p.global", "global"), 0);
	ASSERT_EQ(qnuci_set(inner, "p.global.enable", "0"), 0);
	ASSERT_EQ(qnuci_commit(inner, "p"), 0);
	qnuci_free(inner);

	for (int i = 3; i >= 0; i--)
		ASSERT_EQ(qnuci_delete(outer, ("p.@peer[" + std::to_string(i) + "]").c_str()), 0);
	ASSERT_EQ(qnuci_delete(outer, "p.wg1"), 0);
	ASSERT_EQ(qnuci_commit(outer, "p"), 0);
	EXPECT_STREQ(qnuci_get(outer, "p.global.enable"), "0") << "the handle reads the commit back";
	qnuci_free(outer);

	EXPECT_EQ(stored("p.global.enable"), "0");
	EXPECT_EQ(stored("p.wg1"), "<absent>");
	uci_context *ctx = open();
	EXPECT_EQ(qnuci_section_count(ctx, "p.@peer"), 0);
	qnuci_free(ctx);
}

TEST_F(StoreDir, AnonymousSectionKeepsItsIdentityWithinAHandle)
{
	write("p", peers_file);
	uci_context *ctx = open();
	uci_ptr ptr;
	char path[] = "p.@peer[1]";
	ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, path, true), UCI_OK);
	uci_section *b = ptr.s;
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(uci_section_index(b), 1);
	ASSERT_EQ(qnuci_delete(ctx, "p.@peer[0]"), 0);
	EXPECT_EQ(uci_section_index(b), 0);
	ASSERT_EQ(qnuci_set(ctx, "p.@peer[0].seen", "yes"), 0);
	ptr = {};
	ptr.p = b->package;
	ptr.s = b;
	ptr.option = "keepalive";
	ptr.value = "25";
	ASSERT_EQ(uci_set(ctx, &ptr), UCI_OK);
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0);
	qnuci_free(ctx);

	ctx = open();
	EXPECT_EQ(peer_ids(ctx), (std::vector<std::string>{ "B", "N", "C" }));
	EXPECT_STREQ(qnuci_get(ctx, "p.@peer[0].seen"), "yes");
	EXPECT_STREQ(qnuci_get(ctx, "p.@peer[0].keepalive"), "25");
	EXPECT_EQ(qnuci_get(ctx, "p.@peer[2].seen"), nullptr);
	qnuci_free(ctx);
}

/* Anonymous sections have no name on disk.  When another handle removed one
 * before this one commits, this handle's change still lands on the section
 * it meant, not on whatever moved into its position. */
TEST_F(StoreDir, ChangeToAnAnonymousSectionFollowsItAcrossOtherCommits)
{
	write("p", peers_file);
	uci_context *mine = open();
	ASSERT_EQ(qnuci_section_count(mine, "p.@peer"), 4);

	uci_context *other = open();
	ASSERT_EQ(qnuci_delete(other, "p.@peer[0]"), 0); /* A */
	ASSERT_EQ(qnuci_set(other, "p.@peer[1].id", "N2"), 0); /* was N, now @peer[1] */
	ASSERT_EQ(qnuci_commit(other, "p"), 0);
	qnuci_free(other);

	ASSERT_EQ(qnuci_set(mine, "p.@peer[1].mark", "b"), 0); /* B in my view */
	ASSERT_EQ(qnuci_delete(mine, "p.@peer[3]"), 0);        /* C in my view */
	ASSERT_EQ(qnuci_commit(mine, "p"), 0);
	qnuci_free(mine);

	uci_context *ctx = open();
	EXPECT_EQ(peer_ids(ctx), (std::vector<std::string>{ "B", "N2" }));
	EXPECT_STREQ(qnuci_get(ctx, "p.@peer[0].mark"), "b");
	EXPECT_EQ(qnuci_get(ctx, "p.@peer[1].mark"), nullptr);
	qnuci_free(ctx);
}

/* Two handles changing different options of one anonymous section: the
 * second commit finds the section although the first changed it, and
 * neither option is lost. */
TEST_F(StoreDir, DifferentOptionsOfOneAnonymousSectionFromTwoHandles)
{
	write("p", peers_file);
	uci_context *first = open(), *second = open();
	ASSERT_EQ(qnuci_set(first, "p.@peer[1].endpoint", "192.0.2.1:51820"), 0);
	ASSERT_EQ(qnuci_set(second, "p.@peer[1].keepalive", "25"), 0);
	ASSERT_EQ(qnuci_commit(first, "p"), 0);
	ASSERT_EQ(qnuci_commit(second, "p"), 0);
	qnuci_free(first);
	qnuci_free(second);
	EXPECT_EQ(stored("p.@peer[1].endpoint"), "192.0.2.1:51820");
	EXPECT_EQ(stored("p.@peer[1].keepalive"), "25");
	EXPECT_EQ(stored("p.@peer[0].keepalive"), "<absent>");
	EXPECT_EQ(stored("p.@peer[2].keepalive"), "<absent>");
}

/* A section removed by another handle, with a new one added so that the
 * count is the same: the change has no section to go to, and no neighbour
 * takes it instead. */
TEST_F(StoreDir, ChangeToAnAnonymousSectionRemovedMeanwhileGoesNowhere)
{
	write("p", peers_file);
	uci_context *mine = open(), *other = open();
	ASSERT_EQ(qnuci_section_count(mine, "p.@peer"), 4);
	ASSERT_EQ(qnuci_delete(other, "p.@peer[0]"), 0);
	uci_element *e;
	ASSERT_EQ(uci_lookup_next(other, &e, &other->root, "p"), UCI_OK);
	ASSERT_EQ(uci_add_section(other, uci_to_package(e), "peer", nullptr), UCI_OK);
	ASSERT_EQ(qnuci_commit(other, "p"), 0);
	qnuci_free(other);

	ASSERT_EQ(qnuci_set(mine, "p.@peer[0].mark", "A"), 0);
	ASSERT_EQ(qnuci_commit(mine, "p"), 0);
	qnuci_free(mine);
	uci_context *ctx = open();
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(qnuci_get(ctx, ("p.@peer[" + std::to_string(i) + "].mark").c_str()), nullptr) << i;
	qnuci_free(ctx);
}

TEST_F(StoreDir, DeletingWhatIsAbsentDoesNothing)
{
	write("p", peers_file);
	uci_context *ctx = open();
	for (const char *path : { "p.nosuch", "p.nosuch.opt", "p.wg1.nosuch", "p.@peer[9]", "p.@none[0]" }) {
		SCOPED_TRACE(path);
		EXPECT_EQ(qnuci_delete(ctx, path), 0);
	}
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0);
	qnuci_free(ctx);
	EXPECT_EQ(read("p"), peers_file);
}

TEST_F(StoreDir, SetCreatesRetypesAndReplaces)
{
	write("p", "config t 'n'\n\tlist l 'a'\n\toption o 'x'\n");
	uci_context *ctx = open();
	EXPECT_EQ(qnuci_set(ctx, "p.new", "interface"), 0);
	EXPECT_EQ(qnuci_set(ctx, "p.n", "other"), 0);
	EXPECT_EQ(qnuci_set(ctx, "p.n.l", "single"), 0);
	EXPECT_EQ(qnuci_add_list(ctx, "p.n.o", "y"), 0);
	EXPECT_EQ(qnuci_set(ctx, "p.missing.opt", "v"), -1);
	EXPECT_EQ(ctx->err, UCI_ERR_NOTFOUND);
	EXPECT_EQ(qnuci_set(ctx, "p.@t[0].opt", "v"), -1) << "n is no longer of type t";
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0);
	qnuci_free(ctx);
	EXPECT_EQ(read("p"), "\nconfig other 'n'\n\toption l 'single'\n\tlist o 'x'\n\tlist o 'y'\n\n"
			     "config interface 'new'\n\n");
}

TEST_F(StoreDir, BadPathsAndNamesAreRefused)
{
	write("p", peers_file);
	uci_context *ctx = open();
	for (const char *path : { "p", "p.", "p..x", "p.wg1.mtu.x", "p.@peer", "p.@peer[", "p.@peer[x]",
				  "p.@peer[1", "p.@[0]", "p.bad-name", "p.wg1.bad-opt", "p.wg1.mtu=9",
				  "../p.wg1", "p/x.wg1", ".p.wg1", "" }) {
		SCOPED_TRACE(path);
		EXPECT_EQ(qnuci_set(ctx, path, "v"), -1);
		EXPECT_NE(ctx->err, UCI_OK);
		EXPECT_EQ(qnuci_delete(ctx, path), -1);
	}
	EXPECT_EQ(qnuci_set(ctx, "p.s", "bad type"), -1);
	EXPECT_EQ(qnuci_add_list(ctx, "p.wg1", "v"), -1) << "a list needs an option";
	EXPECT_EQ(qnuci_section_count(ctx, "p.@peer[0]"), -1);
	EXPECT_EQ(qnuci_section_count(ctx, "p.peer"), -1);
	EXPECT_EQ(qnuci_set(ctx, "p.wg1.mtu", nullptr), -1);
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0);
	qnuci_free(ctx);
	EXPECT_EQ(read("p"), peers_file);
}

TEST_F(StoreDir, MissingPackageFailsAndCreatesNothing)
{
	uci_context *ctx = open();
	EXPECT_EQ(qnuci_set(ctx, "nopkg.s", "t"), -1);
	EXPECT_EQ(ctx->err, UCI_ERR_NOTFOUND);
	EXPECT_NE(std::string(uci_last_error(ctx)).find("nopkg"), std::string::npos);
	EXPECT_EQ(qnuci_set(ctx, "nopkg.s.o", "v"), -1);
	EXPECT_EQ(qnuci_add_list(ctx, "nopkg.s.o", "v"), -1);
	EXPECT_EQ(qnuci_delete(ctx, "nopkg.s"), -1);
	EXPECT_EQ(qnuci_section_count(ctx, "nopkg.@peer"), -1);
	EXPECT_EQ(qnuci_commit(ctx, "nopkg"), -1);
	qnuci_free(ctx);
	EXPECT_FALSE(std::filesystem::exists(path("nopkg")));
}

/* Callers that do not test qnuci_init's result hand NULL on. */
TEST(Store, NullHandleIsRefusedEverywhere)
{
	EXPECT_EQ(qnuci_set(nullptr, "p.s", "t"), -1);
	EXPECT_EQ(qnuci_add_list(nullptr, "p.s.o", "v"), -1);
	EXPECT_EQ(qnuci_delete(nullptr, "p.s"), -1);
	EXPECT_EQ(qnuci_section_count(nullptr, "p.@t"), -1);
	EXPECT_EQ(qnuci_commit(nullptr, "p"), -1);
	EXPECT_EQ(qnuci_get(nullptr, "p.s"), nullptr);
	qnuci_free(nullptr);
	EXPECT_NE(uci_last_error(nullptr), nullptr);
}

TEST_F(StoreDir, ConfigDirectoryComesFromTheEnvironment)
{
	write("p", peers_file);
	setenv("UCI_CONFIG_DIR", dir.c_str(), 1);
	uci_context *ctx = qnuci_init();
	unsetenv("UCI_CONFIG_DIR");
	ASSERT_NE(ctx, nullptr);
	EXPECT_STREQ(ctx->confdir, dir.c_str());
	EXPECT_EQ(qnuci_section_count(ctx, "p.@peer"), 4);
	qnuci_free(ctx);
	ctx = qnuci_init();
	EXPECT_STREQ(ctx->confdir, "/etc/config");
	qnuci_free(ctx);
}

TEST_F(StoreDir, CommitKeepsModeAndOwnerAndCreatesPrivateFiles)
{
	write("p", peers_file, 0640);
	/* as root, an owner other than the committer shows that it is kept */
	if (geteuid() == 0) {
		ASSERT_EQ(chown(path("p").c_str(), 65534, 65534), 0);
	}
	struct stat before;
	ASSERT_EQ(stat(path("p").c_str(), &before), 0);
	uci_context *ctx = open();
	ASSERT_EQ(qnuci_set(ctx, "p.wg1.mtu", "1280"), 0);
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0);
	struct stat after;
	ASSERT_EQ(stat(path("p").c_str(), &after), 0);
	EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename";
	EXPECT_EQ(after.st_mode & 07777, 0640u);
	EXPECT_EQ(after.st_uid, before.st_uid);
	EXPECT_EQ(after.st_gid, before.st_gid);

	/* removed behind the handle's back: created anew, private even under a
	 * permissive umask */
	ASSERT_EQ(unlink(path("p").c_str()), 0);
	ASSERT_EQ(qnuci_set(ctx, "p.fresh", "interface"), 0);
	mode_t old = umask(0);
	EXPECT_EQ(qnuci_commit(ctx, "p"), 0) << uci_last_error(ctx);
	umask(old);
	qnuci_free(ctx);
	ASSERT_EQ(stat(path("p").c_str(), &after), 0);
	EXPECT_EQ(after.st_mode & 07777, 0600u);
	EXPECT_EQ(read("p"), "\nconfig interface 'fresh'\n\n");
	for (auto &e : std::filesystem::directory_iterator(dir))
		EXPECT_EQ(e.path().filename(), "p") << "left behind";
}

/* As the router's own library, the store keeps a file's mode whatever the
 * package comes to hold: making a key file private is for whoever writes the
 * key (the module does), and a test of that must not pass on the store's
 * account. */
TEST_F(StoreDir, FileModeIsKeptWhenAKeyComesIn)
{
	struct {
		const char *name;
		mode_t before;
		const char *path, *value; /* what the commit sets */
		mode_t after;
	} cases[] = {
		{ "private key into 0644", 0644, "p.wg1.private_key", "PRIV", 0644 },
		{ "preshared key into 0664", 0664, "p.@peer[0].preshared_key", "PSK", 0664 },
		{ "key into 0600", 0600, "p.wg1.private_key", "PRIV", 0600 },
		{ "no key: mode kept", 0644, "p.wg1.mtu", "1280", 0644 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write("p", peers_file, c.before);
		uci_context *ctx = open();
		ASSERT_EQ(qnuci_set(ctx, c.path, c.value), 0);
		ASSERT_EQ(qnuci_commit(ctx, "p"), 0) << uci_last_error(ctx);
		struct stat st;
		ASSERT_EQ(stat(path("p").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.after);
		/* a later commit that removes the key again keeps the mode */
		ASSERT_EQ(qnuci_delete(ctx, c.path), 0);
		ASSERT_EQ(qnuci_set(ctx, "p.wg1.mtu", "1400"), 0);
		ASSERT_EQ(qnuci_commit(ctx, "p"), 0) << uci_last_error(ctx);
		ASSERT_EQ(stat(path("p").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.after);
		qnuci_free(ctx);
	}
}

} // namespace
