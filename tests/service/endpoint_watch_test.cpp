/*
 * The endpoint watcher's decisions: which peers get a new endpoint (only
 * those gone quiet whose stored endpoint now points elsewhere), what the
 * update carries (the endpoint, update-only, and nothing that would reset
 * the peer), how it walks a name's several addresses, which addresses it
 * refuses, and how its settings and the stored peers are read and handed
 * over.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <string>
#include <vector>

#include "endpoint_watch.h"
#include "sample_tree.h"
#include "store_fixture.h"
#include "tunnel_plan.h"
#include "wg_format.h"

namespace {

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
	sample_tree::fill_key(p.public_key, seed);
	p.endpoint = endpoint;
	return p;
}

/* A running peer: key from seed, sending to 203.0.113.1:51820, with the
 * settings an update must not touch. */
wg_peer_rec *running_peer(wg_device_rec *dev, uint32_t seed, int64_t handshake_at)
{
	wg_peer_rec *p = sample_tree::add_peer(dev, seed);
	p->endpoint = ipv4_endpoint("203.0.113.1", 51820);
	p->last_handshake_time.tv_sec = handshake_at;
	p->keepalive_interval = 25;
	sample_tree::add_ipv4(p, 0x0a000002, 32);
	return p;
}

/* The router as the checks see it: nothing in the way. */
endpoint_checks open_router()
{
	endpoint_checks c;
	c.iface = "wg1";
	return c;
}

/* One round's decision, with every stored endpoint resolved (the tests use
 * addresses, which need no resolver) and what it said captured. */
wg_device_rec *decide(const wg_device_rec &dev, const std::vector<watched_peer> &stored,
		      const watch_settings &settings, std::string *said = nullptr,
		      const endpoint_checks &checks = open_router(), watch_notes *notes = nullptr)
{
	std::vector<name_answer> answers;
	for (const std::string &e : watch_names_due(dev, stored, settings, now))
		answers.push_back(watch_resolve(e));
	watch_notes own_notes;
	testing::internal::CaptureStderr();
	wg_device_rec *update =
		watch_endpoint_updates(dev, stored, settings, now, answers, checks, notes ? notes : &own_notes);
	std::string text = testing::internal::GetCapturedStderr();
	if (said)
		*said = text;
	return update;
}

struct decision_case {
	const char *what;
	int64_t handshake_at; /* 0: never */
	const char *stored;   /* nullptr: the peer is not stored with an endpoint */
	bool moved;
};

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

/* A peer set without its endpoint (its name did not resolve when the
 * tunnel came up) gets it at the first check after the name answers. */
TEST(EndpointWatch, PeerWithoutEndpointGetsItOnceTheNameAnswers)
{
	sample_tree::tree dev = sample_tree::named_device("wg1");
	running_peer(dev.get(), 1, 0)->endpoint = wg_endpoint_rec{};
	std::vector<watched_peer> stored = {stored_peer(1, "203.0.113.21:51820")};
	std::string said;
	sample_tree::tree update(decide(*dev, stored, watch_settings{}, &said));
	ASSERT_NE(update, nullptr);
	EXPECT_EQ(wg_format_endpoint(update->first_peer->endpoint), "203.0.113.21:51820");
	EXPECT_NE(said.find("(was none)"), std::string::npos) << said;
}

TEST(EndpointWatch, MovesOnlyStalePeersWhoseNamePointsElsewhere)
{
	watch_settings settings; /* the router defaults: 60 s, 180 s */
	for (const decision_case &c : decisions) {
		SCOPED_TRACE(c.what);
		sample_tree::tree dev = sample_tree::named_device("wg1");
		running_peer(dev.get(), 1, c.handshake_at);
		std::vector<watched_peer> stored;
		if (c.stored)
			stored.push_back(stored_peer(1, c.stored));
		sample_tree::tree update(decide(*dev, stored, settings));
		ASSERT_EQ(update != nullptr, c.moved);
		if (!update)
			continue;
		wg_endpoint_rec want{};
		ASSERT_EQ(parse_endpoint(c.stored, &want), endpoint_ok);
		EXPECT_EQ(wg_format_endpoint(update->first_peer->endpoint), wg_format_endpoint(want));
	}
}

/* The update names the interface and the moved peers only, and asks for no
 * change but the endpoint: no replaced peers or allowed IPs (which would
 * drop the session's routes), no key, port, keep-alive or preshared key;
 * and only as an update, so that a peer removed while the names were
 * resolved is not created again. */
TEST(EndpointWatch, UpdateCarriesTheEndpointAndNothingElse)
{
	sample_tree::tree dev = sample_tree::named_device("wg1");
	running_peer(dev.get(), 1, now - 600);
	running_peer(dev.get(), 2, now - 5);
	running_peer(dev.get(), 3, 0);
	running_peer(dev.get(), 4, now - 600); /* another router's, not in the store */
	std::vector<watched_peer> stored = {stored_peer(1, "203.0.113.21:51820"), stored_peer(2, "203.0.113.22:51820"),
					    stored_peer(3, "[2001:db8::3]:51820")};

	std::string said;
	sample_tree::tree update(decide(*dev, stored, watch_settings{}, &said));
	ASSERT_NE(update, nullptr);
	EXPECT_STREQ(update->name, "wg1");
	EXPECT_EQ(update->flags, 0u);
	ASSERT_EQ(sample_tree::count_peers(update.get()), 2u);
	const wg_peer_rec *moved[] = {update->first_peer, update->first_peer->next_peer};
	const char *to[] = {"203.0.113.21:51820", "[2001:db8::3]:51820"};
	const uint32_t seeds[] = {1, 3};
	for (int i = 0; i < 2; ++i) {
		wg_key_bytes key;
		sample_tree::fill_key(key, seeds[i]);
		EXPECT_EQ(std::memcmp(moved[i]->public_key, key, sizeof key), 0);
		EXPECT_EQ(moved[i]->flags, unsigned{PEER_UPDATE_ONLY});
		EXPECT_EQ(moved[i]->first_allowed_ip, nullptr);
		EXPECT_EQ(moved[i]->keepalive_interval, 0);
		EXPECT_EQ(wg_format_endpoint(moved[i]->endpoint), to[i]);
	}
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
	test_settings.max_handshake_age = 8;
	sample_tree::tree update(decide(*dev, stored, test_settings));
	EXPECT_NE(update, nullptr);
}

/* While the handshake stays stale, each check moves the peer on to the
 * name's next address, round and round, so that one live address among
 * several is found; a name of one address stays where it is. */
TEST(EndpointWatch, StalePeerWalksTheNamesAddresses)
{
	name_answer answer;
	answer.endpoint = "site-a.example:51820";
	answer.result = endpoint_ok;
	for (const char *a : {"203.0.113.1", "203.0.113.21", "203.0.113.22"})
		answer.addrs.push_back(ipv4_endpoint(a, 51820));
	struct {
		const char *now_at; /* nullptr: no endpoint */
		size_t addresses;   /* how many of the answer's */
		const char *to;	    /* nullptr: not moved */
	} const steps[] = {
		{"203.0.113.1", 3, "203.0.113.21:51820"},  {"203.0.113.21", 3, "203.0.113.22:51820"},
		{"203.0.113.22", 3, "203.0.113.1:51820"},  {"203.0.113.9", 3, "203.0.113.1:51820"},
		{nullptr, 3, "203.0.113.1:51820"},	   {"203.0.113.1", 1, nullptr},
		{"203.0.113.21", 2, "203.0.113.1:51820"},
	};
	std::vector<watched_peer> stored = {stored_peer(1, answer.endpoint.c_str())};
	for (const auto &s : steps) {
		SCOPED_TRACE(std::string(s.now_at ? s.now_at : "none") + " of " + std::to_string(s.addresses));
		sample_tree::tree dev = sample_tree::named_device("wg1");
		wg_peer_rec *p = running_peer(dev.get(), 1, now - 600);
		p->endpoint = s.now_at ? ipv4_endpoint(s.now_at, 51820) : wg_endpoint_rec{};
		name_answer a = answer;
		a.addrs.resize(s.addresses);
		watch_notes notes;
		testing::internal::CaptureStderr();
		sample_tree::tree update(
			watch_endpoint_updates(*dev, stored, watch_settings{}, now, {a}, open_router(), &notes));
		testing::internal::GetCapturedStderr();
		ASSERT_EQ(update != nullptr, s.to != nullptr);
		if (s.to) {
			EXPECT_EQ(wg_format_endpoint(update->first_peer->endpoint), s.to);
		}
	}
}

route_rec route(const char *dst, unsigned len, const char *dev, unsigned metric)
{
	route_rec r;
	r.family = AF_INET;
	inet_pton(AF_INET, dst, r.dst);
	r.dst_len = len;
	r.dev = dev;
	r.metric = metric;
	r.type = 1; /* RTN_UNICAST */
	return r;
}

ip_prefix prefix(const char *text)
{
	ip_prefix p{};
	EXPECT_TRUE(parse_ip_prefix(text, &p)) << text;
	return p;
}

/* The addresses up refuses, and one inside the tunnel's own prefixes that
 * the table would send through the tunnel, are not taken: the peer keeps
 * the endpoint it has, and the refusal is said once, not at every check. */
TEST(EndpointWatch, RefusedAnswersKeepTheOldEndpoint)
{
	endpoint_checks checks = open_router();
	checks.own = {prefix("192.168.2.1/32"), prefix("203.0.113.2/32")};
	checks.link_networks = {prefix("10.78.0.0/24")};
	checks.table = {route("203.0.113.0", 24, "wan", 0), route("10.78.0.0", 24, "wg1", 0),
			route("192.168.1.0", 24, "wg1", 80), route("192.168.1.7", 32, "wan", 0)};
	struct {
		const char *answer;
		const char *why; /* nullptr: taken */
	} const cases[] = {
		{"0.0.0.0", "is the unspecified address"},
		{"127.0.0.5", "is a loopback address"},
		{"192.168.2.1", "is an address of this router's own"},
		{"10.78.0.1", "lies inside the tunnel's own prefixes"},
		{"10.78.0.2", "lies inside the tunnel's own prefixes"},
		{"192.168.1.9", "lies inside the tunnel's own prefixes"},
		/* a peer's allowed IP that no route leads to yet: once the
		 * tunnel's routes are in, it leads into the tunnel */
		{"10.0.0.2", "lies inside the tunnel's own prefixes"},
		{"192.168.1.7", nullptr}, /* a host route leads around the tunnel */
		{"203.0.113.21", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.answer);
		sample_tree::tree dev = sample_tree::named_device("wg1");
		wg_peer_rec *p = running_peer(dev.get(), 1, now - 600);
		sample_tree::add_ipv4(p, 0xc0a80100, 24); /* 192.168.1.0/24 */
		std::vector<watched_peer> stored = {stored_peer(1, (std::string(c.answer) + ":51820").c_str())};
		watch_notes notes;
		std::string said, again;
		sample_tree::tree update(decide(*dev, stored, watch_settings{}, &said, checks, &notes));
		EXPECT_EQ(update != nullptr, c.why == nullptr);
		if (!c.why)
			continue;
		EXPECT_NE(said.find(std::string(c.answer) + ":51820, which " + c.why), std::string::npos) << said;
		sample_tree::tree second(decide(*dev, stored, watch_settings{}, &again, checks, &notes));
		EXPECT_EQ(second, nullptr);
		EXPECT_EQ(again, "");
	}
}

/* A resolver that answers new refused addresses at every check is said
 * once, not once per address, and what the watcher keeps of it is a fixed
 * few notes: a flood of names pushes the oldest out (said again should it
 * come back), and a name that answers well again is said again when it
 * next goes wrong. */
TEST(EndpointWatch, RotatingRefusedAnswersAreSaidOnceAndTheNotesStayFew)
{
	auto round = [](const std::vector<std::string> &names, int seed, watch_notes *notes) {
		sample_tree::tree dev = sample_tree::named_device("wg1");
		std::vector<watched_peer> stored;
		std::vector<name_answer> answers;
		for (size_t i = 0; i < names.size(); ++i) {
			running_peer(dev.get(), static_cast<uint32_t>(i + 1), now - 600);
			stored.push_back(stored_peer(static_cast<uint32_t>(i + 1), names[i].c_str()));
			name_answer a;
			a.endpoint = names[i];
			a.result = endpoint_ok;
			for (int k = 0; k < 20; ++k) {
				const std::string addr = "127." + std::to_string(seed % 250) + "." + std::to_string(k) + ".1";
				a.addrs.push_back(ipv4_endpoint(seed < 0 ? "203.0.113.1" : addr.c_str(), 51820));
			}
			answers.push_back(a);
		}
		testing::internal::CaptureStderr();
		sample_tree::tree update(
			watch_endpoint_updates(*dev, stored, watch_settings{}, now, answers, open_router(), notes));
		std::string said = testing::internal::GetCapturedStderr();
		EXPECT_EQ(update, nullptr);
		return said;
	};
	auto lines = [](const std::string &s) { return std::count(s.begin(), s.end(), '\n'); };
	watch_notes notes;
	const std::vector<std::string> one = {"b.lab:51820"};
	std::string said;
	for (int r = 0; r < 300; ++r)
		said += round(one, r, &notes);
	EXPECT_EQ(lines(said), 1) << said;
	EXPECT_NE(said.find("b.lab:51820 answers 127.0.0.1:51820, which is a loopback address"), std::string::npos)
		<< said;

	std::vector<std::string> flood;
	for (int i = 0; i < 1000; ++i)
		flood.push_back("site" + std::to_string(i) + ".lab:51820");
	EXPECT_EQ(lines(round(flood, 1, &notes)), 1000);
	EXPECT_EQ(lines(round({flood.back()}, 2, &notes)), 0) << "the newest notes stay";
	EXPECT_EQ(lines(round(one, 3, &notes)), 1) << "the oldest went";

	EXPECT_EQ(round(one, -1, &notes), "") << "the name's own address: nothing to move, nothing refused";
	EXPECT_EQ(lines(round(one, 4, &notes)), 1) << "wrong again after answering well";
}

/* While a stored peer has no endpoint, the watcher looks again soon and
 * then less often, up to the check interval; once no peer waits, the next
 * one to wait starts again from the shortest rest. */
TEST(EndpointWatch, PeerWaitingForItsNameIsLookedAtSoonThenLessOften)
{
	struct {
		unsigned interval;
		std::vector<bool> waiting;
		std::vector<unsigned> rests;
	} const cases[] = {
		{60, {true, true, true, true, true, true, true}, {2, 4, 8, 16, 32, 60, 60}},
		{60, {true, true, false, true}, {2, 4, 60, 2}},
		{5, {true, true, true, true}, {2, 4, 5, 5}},
		{1, {true, true}, {1, 1}},
		{604800, {false}, {604800}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.interval);
		watch_settings settings;
		settings.check_interval = c.interval;
		watch_pace pace;
		std::vector<unsigned> rests;
		for (bool w : c.waiting)
			rests.push_back(watch_next_rest(settings, w, &pace));
		EXPECT_EQ(rests, c.rests);
	}

	/* Waiting: a stored peer of the link without an endpoint; one the store
	 * does not know, or one that has its endpoint, is not waited for. */
	sample_tree::tree dev = sample_tree::named_device("wg1");
	running_peer(dev.get(), 1, 0);
	running_peer(dev.get(), 2, 0)->endpoint = wg_endpoint_rec{};
	EXPECT_FALSE(watch_peers_waiting(*dev, {stored_peer(1, "b.lab:51820")}));
	EXPECT_TRUE(watch_peers_waiting(*dev, {stored_peer(1, "b.lab:51820"), stored_peer(2, "c.lab:51820")}));
	EXPECT_FALSE(watch_peers_waiting(*dev, {}));
}

/* The child's reading reaches the watcher as text; anything else is refused. */
TEST(EndpointWatch, ConfigTextRoundTrips)
{
	watch_settings settings;
	settings.check_interval = 2;
	settings.max_handshake_age = 15;
	std::vector<watched_peer> peers = {stored_peer(1, "site-a.example:51820"), stored_peer(2, "[2001:db8::3]:51820")};
	watch_settings got_settings;
	std::vector<watched_peer> got;
	ASSERT_TRUE(watch_config_parse(watch_config_text(settings, peers), &got_settings, &got));
	EXPECT_EQ(got_settings.check_interval, 2u);
	EXPECT_EQ(got_settings.max_handshake_age, 15u);
	ASSERT_EQ(got.size(), 2u);
	for (size_t i = 0; i < 2; ++i) {
		EXPECT_EQ(got[i].endpoint, peers[i].endpoint);
		EXPECT_EQ(std::memcmp(got[i].public_key, peers[i].public_key, sizeof got[i].public_key), 0);
	}
	for (const char *bad : {"check_interval 0\n", "peer AAAA x:1\n", "peer\n", "max_handshake_age 9", "x 1\n"}) {
		std::vector<watched_peer> none;
		EXPECT_FALSE(watch_config_parse(bad, &got_settings, &none)) << bad;
	}
}

class WatchConfig : public StoreDir {
protected:
	/* Reads the package; *err gets what was said on stderr. */
	void read(const std::string &text, std::string *err = nullptr)
	{
		write("qn_s2s", text);
		ctx = open();
		testing::internal::CaptureStderr();
		watch_read_config(ctx, &settings, &peers);
		std::string said = testing::internal::GetCapturedStderr();
		if (err)
			*err = said;
	}
	void TearDown() override
	{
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
	read(package("\toption check_interval '2'\n\toption max_handshake_age '15'\n",
		     peer(answering, "\toption preshared_key '" + std::string(own_key) + "'\n") +
			     peer(with_name, "\toption endpoint 'site-a.example:51820'\n")));
	EXPECT_EQ(settings.check_interval, 2u);
	EXPECT_EQ(settings.max_handshake_age, 15u);
	ASSERT_EQ(peers.size(), 1u);
	EXPECT_EQ(peers[0].endpoint, "site-a.example:51820");
	wg_key_bytes key;
	ASSERT_EQ(wg_key_from_base64(key, with_name), 0);
	EXPECT_EQ(std::memcmp(peers[0].public_key, key, sizeof key), 0);
	/* The keys that came in with the package are wiped in the context. */
	EXPECT_STREQ(qnuci_get(ctx, "qn_s2s.wg1.private_key"), "");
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

/* Whether the process pid rests (between two checks): in the system call
 * it waits in, with no child of its own. */
bool resting(pid_t pid)
{
	std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
	long nr = -1;
	syscall >> nr;
	std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
	std::string child;
	children >> child;
	const bool waits = nr == SYS_rt_sigtimedwait || nr == SYS_clock_nanosleep
#ifdef SYS_nanosleep
			   || nr == SYS_nanosleep
#endif
		;
	return waits && child.empty();
}

/* Whether text is anywhere in the writable memory of pid (its heap, stack
 * and data, freed blocks included), read a slice at a time. */
bool memory_holds(pid_t pid, const std::string &text)
{
	constexpr size_t slice = 1 << 20;
	std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
	int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(mem, 0);
	bool found = false;
	std::string bytes(slice + text.size(), '\0');
	for (std::string line; !found && mem >= 0 && std::getline(maps, line);) {
		std::istringstream l(line);
		std::string range, perms;
		l >> range >> perms;
		if (perms.size() < 2 || perms[1] != 'w')
			continue;
		unsigned long from = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
		unsigned long to = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
		for (unsigned long at = from; !found && at < to; at += slice) {
			/* Slices overlap by the text's length, so none is cut in two. */
			size_t want = std::min<unsigned long>(bytes.size(), to - at);
			ssize_t n = pread(mem, bytes.data(), want, static_cast<off_t>(at));
			found = n > 0 && std::string_view(bytes.data(), static_cast<size_t>(n)).find(text) !=
						 std::string_view::npos;
		}
	}
	if (mem >= 0)
		::close(mem);
	return found;
}

/* The package holds the tunnel's private key and a preshared key; the
 * watcher has its settings and peers all the same, and neither key's text
 * is anywhere in its memory while it runs. */
TEST_F(WatchConfig, WatcherNeverHoldsTheKeys)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer reserves terabytes of writable address space";
#endif
	const char *psk_text = "UNX73mu7j4NAB23s8XUxBf3TNBm84sDNAggdawHWx0w=";
	write("qn_s2s", package("\toption check_interval '600'\n",
				peer("ulBcDE+pzkp/445qfHL+fptld+YPEcIGXYcfk82xNm8=",
				     "\toption endpoint 'site-a.example:51820'\n\toption preshared_key '" +
					     std::string(psk_text) + "'\n")));
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		setenv("UCI_CONFIG_DIR", dir.c_str(), 1);
		int null = ::open("/dev/null", O_WRONLY);
		dup2(null, 2);
		execl(S2S_WATCH_BIN, "s2s-watch", "wg-keys-test", static_cast<char *>(nullptr));
		_exit(127);
	}
	bool rests = false;
	for (int i = 0; i < 500 && !rests; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		rests = resting(pid);
	}
	EXPECT_TRUE(rests) << "the watcher never came to rest";
	EXPECT_FALSE(memory_holds(pid, own_key)) << "the private key's text";
	EXPECT_FALSE(memory_holds(pid, psk_text)) << "the preshared key's text";
	kill(pid, SIGTERM);
	int status;
	waitpid(pid, &status, 0);
}

} // namespace
