// The endpoint watcher's decisions: which peers get a new endpoint (only
// those gone quiet whose stored endpoint now points elsewhere), what the
// update carries (the endpoint and nothing that would reset the peer), and
// how its settings and the stored peers are read.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "endpoint_watch.h"
#include "sample_tree.h"
#include "store_fixture.h"
#include "tunnel_plan.h"
#include "wg_format.h"

namespace {

// The watcher takes the time as an argument, so a fixed value makes handshake ages exact to the
// second.
constexpr time_t now = 1'700'000'000;
constexpr const char own_key[] = "0FZQWIGkXngFzblTC7B8NlspIyxf/o06M43SgijgXWA=";

wg_endpoint_rec ipv4_endpoint(const char *addr, uint16_t port)
{
	wg_endpoint_rec ep{};
	ep.addr4.sin_family = AF_INET;
	ep.addr4.sin_port = htons(port);
	inet_pton(AF_INET, addr, &ep.addr4.sin_addr);
	return ep;
}

watched_peer stored_peer(uint32_t seed, const char *endpoint)
{
	watched_peer p;
	// The key is what ties a stored peer to a running one: using the same seed here and in
	// running_peer makes them the same peer.
	sample_tree::fill_key(p.public_key, seed);
	// endpoint must not be null, since it initialises a std::string; the decision loop checks for
	// that before calling.
	p.endpoint = endpoint;
	return p;
}

// A running peer: key from seed, sending to 203.0.113.1:51820, with the
// settings an update must not touch.
wg_peer_rec *running_peer(wg_device_rec *dev, uint32_t seed, int64_t handshake_at)
{
	wg_peer_rec *p = sample_tree::add_peer(dev, seed);
	p->endpoint = ipv4_endpoint("203.0.113.1", 51820);
	p->last_handshake_time.tv_sec = handshake_at;
	// The keep-alive and the allowed IP are set so that an update which wrongly copied them would
	// show a nonzero interval or a non-null list.
	p->keepalive_interval = 25;
	sample_tree::add_ipv4(p, 0x0a000002, 32);
	return p;
}

struct decision_case {
	const char *what;
	// In seconds, on the same clock as now.
	int64_t handshake_at; // 0: never
	const char *stored;   // nullptr: the peer is not stored with an endpoint
	bool moved;
};

// The limit is inclusive: an age of 180 moves the peer and 179 does not. A handshake of 0 gives an
// age of 1.7 billion seconds, far past the limit. A handshake 3600 s ahead gives an age of -3600,
// which must count as fresh; in unsigned arithmetic it would wrap to a huge age and look stale.
const decision_case decisions[] = {
	{"stale, the name points elsewhere", now - 181, "203.0.113.21:51820", true},
	{"never handshaken, the name points elsewhere", 0, "203.0.113.21:51820", true},
	{"stale, only the port differs", now - 600, "203.0.113.1:51821", true},
	{"stale at exactly the limit", now - 180, "203.0.113.21:51820", true},
	{"fresh: the peer answers, whatever the name says now", now - 179, "203.0.113.21:51820", false},
	{"handshake ahead of the clock (clock set back)", now + 3600, "203.0.113.21:51820", false},
	{"stale, the name still points where we send", now - 600, "203.0.113.1:51820", false},
	{"stale, the stored endpoint does not resolve", now - 600, "no port here", false},
	{"stale, no stored endpoint for this peer", now - 600, nullptr, false},
};

TEST(EndpointWatch, MovesOnlyStalePeersWhoseNamePointsElsewhere)
{
	watch_settings settings; // the router defaults: 60 s, 180 s
	for (const decision_case &c : decisions) {
		SCOPED_TRACE(c.what);
		sample_tree::tree dev = sample_tree::named_device("wg1");
		running_peer(dev.get(), 1, c.handshake_at);
		std::vector<watched_peer> stored;
		if (c.stored)
			stored.push_back(stored_peer(1, c.stored));
		// Keeps the watcher's messages out of the test output. Googletest allows one stderr
		// capture at a time, so each must be collected before the next begins.
		testing::internal::CaptureStderr();
		sample_tree::tree update(watch_endpoint_updates(*dev, stored, settings, now));
		testing::internal::GetCapturedStderr();
		// Compares both ways, so a needless update fails just as a missing one does. A null result
		// means there is nothing to change.
		ASSERT_EQ(update != nullptr, c.moved);
		if (!update)
			continue;
		wg_endpoint_rec want{};
		// The stored text is parsed and both endpoints are formatted again, so the comparison is
		// between readable texts. The rows that move hold numeric addresses, which keeps the
		// result independent of name lookup.
		ASSERT_EQ(parse_endpoint(c.stored, &want), endpoint_ok);
		EXPECT_EQ(wg_format_endpoint(update->first_peer->endpoint), wg_format_endpoint(want));
	}
}

// The update names the interface and the moved peers only, and asks for no
// change but the endpoint: no replaced peers or allowed IPs (which would
// drop the session's routes), no key, port, keep-alive or preshared key.
TEST(EndpointWatch, UpdateCarriesTheEndpointAndNothingElse)
{
	sample_tree::tree dev = sample_tree::named_device("wg1");
	// Only peers 1 and 3 should move: 1 is 600 s old and 3 never had a handshake. Peer 2 also has
	// a different stored endpoint, so its 5 s old handshake is all that holds it back. Peer 4 is
	// stale but has no stored entry.
	running_peer(dev.get(), 1, now - 600);
	running_peer(dev.get(), 2, now - 5);
	running_peer(dev.get(), 3, 0);
	running_peer(dev.get(), 4, now - 600); // another router's, not in the store
	std::vector<watched_peer> stored = {stored_peer(1, "203.0.113.21:51820"), stored_peer(2, "203.0.113.22:51820"),
					    stored_peer(3, "[2001:db8::3]:51820")};

	testing::internal::CaptureStderr();
	sample_tree::tree update(watch_endpoint_updates(*dev, stored, watch_settings{}, now));
	std::string said = testing::internal::GetCapturedStderr();
	ASSERT_NE(update, nullptr);
	EXPECT_STREQ(update->name, "wg1");
	EXPECT_EQ(update->flags, 0u);
	// Must stop the test on a mismatch, because the next line follows next_peer without a null
	// check.
	ASSERT_EQ(sample_tree::count_peers(update.get()), 2u);
	const wg_peer_rec *moved[] = {update->first_peer, update->first_peer->next_peer};
	// Updates come in the device's peer order. Peer 3 also changes address family, from a running
	// IPv4 endpoint to a stored IPv6 one.
	const char *to[] = {"203.0.113.21:51820", "[2001:db8::3]:51820"};
	const uint32_t seeds[] = {1, 3};
	for (int i = 0; i < 2; ++i) {
		wg_key_bytes key;
		sample_tree::fill_key(key, seeds[i]);
		EXPECT_EQ(std::memcmp(moved[i]->public_key, key, sizeof key), 0);
		EXPECT_EQ(moved[i]->flags, 0u);
		EXPECT_EQ(moved[i]->first_allowed_ip, nullptr);
		EXPECT_EQ(moved[i]->keepalive_interval, 0);
		EXPECT_EQ(wg_format_endpoint(moved[i]->endpoint), to[i]);
	}
	// The stored text comes first and the resolved address second; they are equal here because the
	// stored endpoint is already numeric.
	EXPECT_NE(said.find("203.0.113.21:51820 now resolves to 203.0.113.21:51820 (was 203.0.113.1:51820)"),
		  std::string::npos)
		<< said;
}

TEST(EndpointWatch, ShorterLimitFromTheSettings)
{
	sample_tree::tree dev = sample_tree::named_device("wg1");
	running_peer(dev.get(), 1, now - 10);
	std::vector<watched_peer> stored = {stored_peer(1, "203.0.113.21:51820")};
	watch_settings test_settings;
	// The handshake is 10 s old: past this limit of 8 but well within the default 180, so an
	// update appears only if the setting is honoured.
	test_settings.max_handshake_age = 8;
	testing::internal::CaptureStderr();
	sample_tree::tree update(watch_endpoint_updates(*dev, stored, test_settings, now));
	testing::internal::GetCapturedStderr();
	EXPECT_NE(update, nullptr);
}

// Writes a package, loads it and runs watch_read_config on it. The context stays open after read()
// so that a test can look at what the reader left in it, and TearDown frees it.
class WatchConfig : public StoreDir {
protected:
	// Reads the package; *err gets what was said on stderr.
	void read(const std::string &text, std::string *err = nullptr)
	{
		write("qn_s2s", text);
		// Replaces ctx without freeing the old one, so a test that calls read() again has to free
		// the context in between.
		ctx = open();
		testing::internal::CaptureStderr();
		watch_read_config(ctx, &settings, &peers);
		std::string said = testing::internal::GetCapturedStderr();
		if (err)
			*err = said;
	}
	void TearDown() override
	{
		// ctx is null if the test never called read() or has already freed the context itself.
		if (ctx)
			qnuci_free(ctx);
		StoreDir::TearDown();
	}

	uci_context *ctx = nullptr;
	watch_settings settings;
	std::vector<watched_peer> peers;
};

std::string package(const std::string &global, const std::string &peers)
{
	// An option belongs to the config line above it, so global must consist of whole option lines
	// and peers of whole sections.
	return "config global 'global'\n\toption enable '1'\n" + global +
	       "\nconfig interface 'wg1'\n\toption private_key '" + own_key + "'\n\n" + peers;
}

std::string peer(const char *key, const std::string &extra)
{
	return std::string("config peer\n\toption public_key '") + key + "'\n" + extra + "\n";
}

TEST_F(WatchConfig, SettingsAndPeersWithAnEndpoint)
{
	const char *with_name = "ulBcDE+pzkp/445qfHL+fptld+YPEcIGXYcfk82xNm8=";
	const char *answering = "UNX73mu7j4NAB23s8XUxBf3TNBm84sDNAggdawHWx0w=";
	// The peer without an endpoint comes first, so the single result must be the second stored
	// section and not merely the first one read.
	read(package("\toption check_interval '2'\n\toption max_handshake_age '15'\n",
		     peer(answering, "\toption preshared_key '" + std::string(own_key) + "'\n") +
			     peer(with_name, "\toption endpoint 'site-a.example:51820'\n")));
	EXPECT_EQ(settings.check_interval, 2u);
	EXPECT_EQ(settings.max_handshake_age, 15u);
	ASSERT_EQ(peers.size(), 1u);
	// The host name is kept as text, not replaced by an address at reading time.
	EXPECT_EQ(peers[0].endpoint, "site-a.example:51820");
	wg_key_bytes key;
	// public_key holds raw bytes, so the base64 text has to be decoded before comparing.
	ASSERT_EQ(wg_key_from_base64(key, with_name), 0);
	EXPECT_EQ(std::memcmp(peers[0].public_key, key, sizeof key), 0);
	// The keys that came in with the package are wiped in the context.
	EXPECT_STREQ(qnuci_get(ctx, "qn_s2s.wg1.private_key"), "");
	// This is the peer that was left out of the result, so wiping must cover skipped sections too.
	EXPECT_STREQ(qnuci_get(ctx, "qn_s2s.@peer[0].preshared_key"), "");
}

TEST_F(WatchConfig, BadSettingsKeepTheDefaultsAndSaySo)
{
	struct {
		const char *interval, *age;
	} const bad[] = {{"0", "-5"}, {"soon", "180s"}, {"604801", "604801"}};
	for (const auto &b : bad) {
		SCOPED_TRACE(b.interval);
		settings = watch_settings{};
		peers.clear();
		std::string err;
		read(package(std::string("\toption check_interval '") + b.interval + "'\n\toption max_handshake_age '" +
				     b.age + "'\n",
			     ""),
		     &err);
		qnuci_free(ctx);
		ctx = nullptr;
		EXPECT_EQ(settings.check_interval, 60u);
		EXPECT_EQ(settings.max_handshake_age, 180u);
		EXPECT_NE(err.find("qn_s2s.global.check_interval: bad value"), std::string::npos) << err;
		EXPECT_NE(err.find("qn_s2s.global.max_handshake_age: bad value"), std::string::npos) << err;
	}
}

} // namespace
