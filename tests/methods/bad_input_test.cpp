/* Requests the daemon may hand over that are not what a well-behaved caller
 * sends: members of the wrong JSON type, peers that are not objects, arrays
 * with other things than strings, very many peers and very long texts.  Each
 * ends in the documented error or a success, and never half-stored. */
#include "fixture.h"
#include "methods.h"

using doubles::events;
using doubles::only;
using doubles::plan;

namespace {

// One old peer and values that the requests below do not use, so whatever survives an apply can be
// told from what the apply wrote. The private key is the one option expected to outlive a request
// that gives none.
const std::string stored_tunnel = "config global 'global'\n\toption enable '0'\n"
				  "config interface 'wg1'\n\toption private_key 'OLDKEY'\n"
				  "\toption mtu '1400'\n\tlist address '10.9.9.9/24'\n"
				  "config peer\n\toption public_key 'old'\n";

class BadInput : public methods_test {
protected:
	void SetUp() override
	{
		methods_test::SetUp();
		write_file("qn_s2s", stored_tunnel);
	}

	// Runs one request and returns the error code from the response, 0 on success. The store is
	// not rewritten here, so a second apply in the same test works on what the first one left.
	long long apply(const std::string &request)
	{
		doubles::reset();
		plan.model = "tq230";
		json_ref req(parse(request)), resp;
		// set_config returns 0 for refused requests too; the refusal is told by the response
		// alone.
		EXPECT_EQ(set_config(req, resp), 0);
		// As many handles freed as opened, on whichever path the request took.
		EXPECT_EQ(only({ "init h" }).size(), only({ "free" }).size());
		return error_of(resp);
	}
};

/* Optional texts of another type count as not given; arrays of another type
 * as empty; the whole request still applies. */
TEST_F(BadInput, MembersOfTheWrongTypeCountAsNotGiven)
{
	const char *others[] = { "5", "1.5", "true", "null", "{}", "[5]" };
	for (const char *v : others) {
		SCOPED_TRACE(v);
		const std::string request =
			std::string("{\"interface\": {\"address\": ") + v + ", \"private_key\": " + v +
			", \"mtu\": " + v + ", \"metric\": " + v + ", \"fwmark\": " + v +
			", \"listen_port\": " + v + "}, \"peer\": [{\"public_key\": " + v +
			", \"endpoint\": " + v + ", \"keepalive\": " + v + ", \"preshared_key\": " + v +
			", \"allowed_ips\": " + v + "}], \"lan_ip\": " + v + "}";
		EXPECT_EQ(apply(request), 0);
		EXPECT_EQ(only({ "set h1 qn_s2s", "add_list", "uci_", "fork_exec" }),
			  (strings{ "set h1 qn_s2s.wg1=interface", "set h1 qn_s2s.wg1.metric=80",
				    "fork_exec sleep 2; ubus call mqtt notify" }));
		EXPECT_EQ(get("qn_s2s.wg1.private_key"), "OLDKEY");
		EXPECT_EQ(get("qn_s2s.wg1.mtu"), std::nullopt);
		EXPECT_EQ(list("qn_s2s.wg1.address"), strings{});
		EXPECT_EQ(count("qn_s2s.@peer"), 1);
		EXPECT_EQ(get("qn_s2s.@peer[0].public_key"), std::nullopt);
		EXPECT_EQ(get("qnconfig.s2s.role"), "server");
	}
}

TEST_F(BadInput, APeerMemberThatIsNoArrayCountsAsNoPeers)
{
	for (const char *v : { "null", "{\"public_key\": \"P\"}", "\"P\"", "3" }) {
		SCOPED_TRACE(v);
		EXPECT_EQ(apply(std::string(R"({"interface": {"address": []}, "peer": )") + v + "}"), 0);
		EXPECT_EQ(only({ "add_section" }), strings{});
		EXPECT_EQ(only({ "set h1 qnconfig.s2s.role" }),
			  strings{ "set h1 qnconfig.s2s.role=server" });
		EXPECT_EQ(count("qn_s2s.@peer"), 0);
	}
}

TEST_F(BadInput, AnInterfaceOrRequestOfTheWrongTypeIsRefusedUntouched)
{
	const std::string requests[] = {
		R"({"interface": ["address"], "peer": []})",
		R"({"interface": 5, "peer": []})",
		R"({"interface": null, "peer": []})",
		R"({"interface": "address", "peer": []})",
		R"(["interface", "peer"])",
	};
	const strings before = snapshot();
	for (const std::string &r : requests) {
		SCOPED_TRACE(r);
		EXPECT_EQ(apply(r), 20001012);
		EXPECT_EQ(only({ "commit", "fork_exec", "system" }), strings{});
		EXPECT_EQ(snapshot(), before);
	}
}

TEST_F(BadInput, PeersThatAreNoObjectsStillTakeASectionAndNonStringsAreSkipped)
{
	EXPECT_EQ(apply(R"({"interface": {"address": ["10.0.0.1/24", 5, null, {"a": "b"},
			["x"], true, "fd00::1/64"]},
		"peer": [1, "x", null, [], {"endpoint": "e:1",
			"allowed_ips": [7, "10.1.0.0/16", [], "10.2.0.0/16", null]}]})"),
		  0);
	EXPECT_EQ(only({ "add_section", "uci_", "add_list" }), (strings{
		"add_list h1 qn_s2s.wg1.address+=10.0.0.1/24",
		"add_list h1 qn_s2s.wg1.address+=fd00::1/64",
		"add_section h1 peer",
		"add_section h1 peer",
		"add_section h1 peer",
		"add_section h1 peer",
		"add_section h1 peer",
		"uci_set h1 endpoint=e:1",
		"uci_set h1 keepalive=25",
		"uci_add_list h1 allowed_ips+=10.1.0.0/16",
		"uci_add_list h1 allowed_ips+=10.2.0.0/16",
	}));
	EXPECT_EQ(count("qn_s2s.@peer"), 5);
	EXPECT_EQ(get("qn_s2s.@peer[4].endpoint"), "e:1");
	EXPECT_EQ(list("qn_s2s.@peer[4].allowed_ips"), (strings{ "10.1.0.0/16", "10.2.0.0/16" }));
	EXPECT_EQ(get("qnconfig.s2s.role"), "client");
}

/* As many as one request may bring (one more is refused, see the refusals
 * of set_config). */
TEST_F(BadInput, AThousandPeersAreAllStoredInOrder)
{
	std::string request = R"({"interface": {"address": []}, "peer": [)";
	const int n = 1000;
	for (int i = 0; i < n; i++) {
		request += (i ? "," : "") + std::string(R"({"public_key": "k)") + std::to_string(i) +
			   R"(", "allowed_ips": ["10.)" + std::to_string(i / 256) + "." +
			   std::to_string(i % 256) + R"(.0/24"]})";
	}
	EXPECT_EQ(apply(request + "]}"), 0);
	EXPECT_EQ(only({ "add_section" }).size(), (size_t)n);
	EXPECT_EQ(count("qn_s2s.@peer"), n);
	EXPECT_EQ(get("qn_s2s.@peer[0].public_key"), "k0");
	EXPECT_EQ(get("qn_s2s.@peer[999].public_key"), "k999");
	EXPECT_EQ(list("qn_s2s.@peer[999].allowed_ips"), strings{ "10.3.231.0/24" });
	/* And a second apply drops all of them for its own. */
	EXPECT_EQ(apply(R"({"interface": {"address": []}, "peer": [{"public_key": "only"}]})"), 0);
	EXPECT_EQ(count("qn_s2s.@peer"), 1);
	EXPECT_EQ(get("qn_s2s.@peer[0].public_key"), "only");
}

/* The interface's addresses and the peers' allowed IPs count together
 * against one limit: at it the request is stored, one past it is refused
 * before the store is opened, wherever the extra entry sits. */
TEST_F(BadInput, AddressesAndAllowedIpsTogetherAreLimited)
{
	/* n elements: texts, or numbers, which are skipped when stored but are
	 * work all the same */
	auto elements = [](size_t n, bool numbers = false) {
		std::string a;
		for (size_t i = 0; i < n; i++)
			a += (i ? "," : "") + (numbers ? std::to_string(i) : "\"" + std::to_string(i) + "\"");
		return "[" + a + "]";
	};
	auto request = [&](const std::string &addresses, size_t peers, size_t each, size_t last_extra) {
		std::string r = R"({"interface": {"address": )" + addresses + R"(}, "peer": [)";
		for (size_t i = 0; i < peers; i++)
			r += std::string(i ? "," : "") + R"({"allowed_ips": )" +
			     elements(each + (i + 1 == peers ? last_extra : 0)) + "}";
		return r + "]}";
	};
	const struct {
		const char *name;
		std::string request;
		long long err;
	} cases[] = {
		{ "addresses at the limit", request(elements(4096), 0, 0, 0), 0 },
		{ "one address past it", request(elements(4097), 0, 0, 0), 20001012 },
		{ "one past it in numbers", request(elements(4097, true), 0, 0, 0), 20001012 },
		{ "a thousand peers of four and 96 addresses", request(elements(96), 1000, 4, 0), 0 },
		{ "one more allowed IP on the last peer", request(elements(96), 1000, 4, 1), 20001012 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file("qn_s2s", stored_tunnel);
		EXPECT_EQ(apply(c.request), c.err);
		if (c.err) {
			EXPECT_EQ(only({ "init" }), strings{});
			EXPECT_EQ(read_file("qn_s2s"), stored_tunnel);
		}
	}
}

TEST_F(BadInput, LongTextsAreStoredWholeOrRefusedAsNoAddress)
{
	const std::string big(200000, 'k');
	EXPECT_EQ(apply(R"({"interface": {"address": [")" + big + R"("], "mtu": ")" + big +
			R"("}, "peer": [{"public_key": ")" + big + R"("}]})"),
		  0);
	EXPECT_EQ(get("qn_s2s.wg1.mtu"), big);
	EXPECT_EQ(list("qn_s2s.wg1.address"), strings{ big });
	EXPECT_EQ(get("qn_s2s.@peer[0].public_key"), big);

	/* Long address texts: no parse may run past the LAN address buffer. */
	for (const std::string &lan : { std::string(100000, '1'), "1.2.3.4" + std::string(500, '0'),
					std::string(300, ':') + "1" }) {
		SCOPED_TRACE(lan.substr(0, 20));
		EXPECT_EQ(apply(R"({"interface": {"address": []}, "peer": [], "lan_ip": ")" + lan +
				R"("})"),
			  20001012);
		EXPECT_EQ(only({ "init h2", "fork_exec" }), strings{});
	}
}

} // namespace
