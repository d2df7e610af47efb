/* generate_wg_genkey: the stored private key and the returned public key
 * belong together, and the private half never leaves in a response. */
#include <cstring>
#include <vector>
#include <string>
#include "fixture.h"
#include "methods.h"
#include "uci.h"
#include "wgctl_api.h"

using doubles::events;
using doubles::plan;

namespace {

class KeyPair : public methods_test {};

/* The public key text that belongs to a private key text. */
std::string public_of(const std::string &private_text)
{
	wg_key_bytes priv, pub;
	wg_key_text text;
	EXPECT_EQ(wg_key_from_base64(priv, private_text.c_str()), 0) << private_text;
	wg_generate_public_key(pub, priv);
	wg_key_to_base64(text, pub);
	return text;
}

TEST_F(KeyPair, StoresThePrivateKeyCommitsSyncsThenReturnsOnlyThePublicKey)
{
	json_ref req, resp;
	EXPECT_EQ(generate_wg_genkey(req, resp), 0);
	EXPECT_EQ(member_names(resp), strings{ "public_key" });
	const char *pub = json_string_value(json_object_get(resp, "public_key"));
	ASSERT_NE(pub, nullptr);
	EXPECT_EQ(strlen(pub), 44u);

	ASSERT_EQ(events.size(), 6u);
	EXPECT_EQ(events[0], "init h1");
	EXPECT_EQ(events[1], "set h1 qn_s2s.wg1=interface");
	const std::string key_prefix = "set h1 qn_s2s.wg1.private_key=";
	ASSERT_EQ(events[2].rfind(key_prefix, 0), 0u) << events[2];
	const std::string stored = events[2].substr(key_prefix.size());
	EXPECT_EQ(stored.size(), 44u);
	EXPECT_EQ(strings(events.begin() + 3, events.end()),
		  (strings{ "commit h1 qn_s2s", "sync", "free h1" }));
	EXPECT_EQ(public_of(stored), pub);
	EXPECT_NE(stored, pub);
}

TEST_F(KeyPair, ASecondCallReplacesTheKeyAndCreatesWg1WhenMissing)
{
	write_file("qn_s2s", "config global 'global'\n\toption enable '1'\n");
	json_ref req, first, second;
	generate_wg_genkey(req, first);
	EXPECT_EQ(get("qn_s2s.wg1"), "interface");
	generate_wg_genkey(req, second);
	const std::string pub1 = json_string_value(json_object_get(first, "public_key"));
	const std::string pub2 = json_string_value(json_object_get(second, "public_key"));
	EXPECT_NE(pub1, pub2);

	auto stored = get("qn_s2s.wg1.private_key");
	ASSERT_TRUE(stored);
	EXPECT_EQ(public_of(*stored), pub2);
	/* Neither response holds the private key in any member. */
	for (json_t *r : { first.v, second.v }) {
		char *dump = json_dumps(r, 0);
		EXPECT_EQ(std::string(dump).find(*stored), std::string::npos);
		free(dump);
	}
	EXPECT_EQ(get("qn_s2s.global.enable"), "1");
}

TEST_F(KeyPair, WithoutAStoreHandleReports36AndMakesNoKey)
{
	plan.store_fails = true;
	const strings before = snapshot();
	json_ref req, resp;
	EXPECT_EQ(generate_wg_genkey(req, resp), 0);
	EXPECT_EQ(error_of(resp), 20001036);
	EXPECT_EQ(member_names(resp), (strings{ "err_code", "err_msg" }));
	EXPECT_EQ(events, strings{ "init NULL" });
	EXPECT_EQ(snapshot(), before);
}

/* A private key the store could not write must not have its public half
 * handed out: the far side would be set up for a key this router lacks. */
TEST_F(KeyPair, ACommitTheStoreCannotWriteReports36AndReturnsNoPublicKey)
{
	struct {
		const char *name;
		bool through_disk; /* the real store's fsync fails, not the double */
		int refusal;       /* the double's answer */
	} cases[] = { { "refused", false, -1 },
		      { "refused with the router's UCI_ERR_IO", false, UCI_ERR_IO },
		      { "fsync fails", true, -1 } };
	write_file("qn_s2s", "config interface 'wg1'\n\toption private_key 'OLDKEY'\n");
	const strings before = snapshot();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		doubles::reset();
		(c.through_disk ? plan.failing_fsyncs : plan.refused_commits) = { "qn_s2s" };
		plan.refusal = c.refusal;
		json_ref req, resp;
		EXPECT_EQ(generate_wg_genkey(req, resp), 0);
		EXPECT_EQ(error_of(resp), 20001036);
		EXPECT_EQ(member_names(resp), (strings{ "err_code", "err_msg" }));
		EXPECT_EQ(doubles::only({ "commit", "sync", "free" }),
			  (strings{ "commit h1 qn_s2s", "sync", "free h1" }));
		EXPECT_EQ(snapshot(), before);
	}
}

/* A commit that replaced the file but could not sync the directory has
 * stored the new key all the same: its public half must be handed out, or
 * nobody could ever set up the far side for the key the router now holds. */
TEST_F(KeyPair, ACommitWrittenButNotYetDurableReturnsTheStoredKeysPublicHalf)
{
	write_file("qn_s2s", "config interface 'wg1'\n\toption private_key 'OLDKEY'\n");
	plan.failing_dir_fsync = true;
	json_ref req, resp;
	EXPECT_EQ(generate_wg_genkey(req, resp), 0);
	EXPECT_EQ(member_names(resp), strings{ "public_key" });
	auto stored = get("qn_s2s.wg1.private_key");
	ASSERT_TRUE(stored);
	ASSERT_NE(*stored, "OLDKEY");
	EXPECT_EQ(public_of(*stored), json_string_value(json_object_get(resp, "public_key")));
}

/* Calls the method with its frame a few KiB below the caller's, so that
 * what the caller does next cannot reach the stack the method left. */
__attribute__((noinline)) void genkey_deep(json_t *req, json_t *resp)
{
	volatile char pad[8192];
	pad[0] = 0;
	pad[sizeof pad - 1] = 0;
	generate_wg_genkey(req, resp);
}

/* The stack the last deep call left behind, from just below this frame:
 * copied byte by byte, without a call that could lay a frame over it.
 * AddressSanitizer keeps frames elsewhere and must not judge the read. */
__attribute__((noinline, no_sanitize_address)) void copy_dead_stack(unsigned char *out, size_t len)
{
	const volatile unsigned char *top =
		static_cast<const volatile unsigned char *>(__builtin_frame_address(0));
	for (size_t i = 0; i < len; ++i)
		out[i] = top[-static_cast<ptrdiff_t>(len) + static_cast<ptrdiff_t>(i)];
}

bool holds(const std::vector<unsigned char> &mem, const void *what, size_t len)
{
	return memmem(mem.data(), mem.size(), what, len) != nullptr;
}

/* The key pair was made on the method's stack: once it returns, neither the
 * private key nor its text is left there. */
TEST_F(KeyPair, LeavesNoPrivateKeyOnItsStack)
{
	json_ref req, resp;
	std::vector<unsigned char> dead(64 * 1024);
	genkey_deep(req, resp);
	copy_dead_stack(dead.data(), dead.size());

	const auto stored = get("qn_s2s.wg1.private_key");
	ASSERT_TRUE(stored);
	const std::string text = *stored;
	wg_key_bytes key;
	ASSERT_EQ(wg_key_from_base64(key, text.c_str()), 0);
	EXPECT_FALSE(holds(dead, text.data(), text.size()));
	EXPECT_FALSE(holds(dead, key, sizeof key));
}

} // namespace
