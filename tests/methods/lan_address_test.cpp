/* set_lan_ip: the two stored options and the network restart each board
 * group needs. */
#include "fixture.h"
#include "methods.h"

using doubles::events;
using doubles::plan;

namespace {

// Runs set_lan_ip against doubles that log each outside call in events, so a whole run is compared
// as one ordered list. The fixed part stores, commits and frees, then drops the leases. The board
// model is read after that and picks the switch handling and the network command, with the dnsmasq
// restart last in either case.
constexpr char group1_restart[] =
	"fork_exec sleep 2;swconfig dev switch0 set reset;/etc/init.d/network restart";
constexpr char group2_restart[] =
	"fork_exec sleep 1; /etc/init.d/network restart; /etc/init.d/qn_tertf restart";
constexpr char dnsmasq_restart[] = "fork_exec sleep 15; /etc/init.d/dnsmasq restart";

class LanAddress : public methods_test {};

TEST_F(LanAddress, StoresBothOptionsThenRestartsAsTheBoardNeeds)
{
	struct {
		std::optional<std::string> model;
		bool reset_now;
		const char *restart;
	} cases[] = {
		{ "tq110", false, group1_restart }, { "tq140", false, group1_restart },
		{ "tq180", false, group1_restart }, { "tq210", false, group2_restart },
		{ "tq230", false, group2_restart }, { "tq240", false, group2_restart },
		{ "TQ140", true, group2_restart },  { "tq1400", true, group2_restart },
		{ "tq14", true, group2_restart },   { "tq250", true, group2_restart },
		{ "", true, group2_restart },	    { std::nullopt, true, group2_restart },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.model ? '"' + *c.model + '"' : "no model");
		doubles::reset();
		plan.model = c.model;
		EXPECT_EQ(set_lan_ip("192.168.7.1"), 0);
		strings expected = {
			"init h1",
			"set h1 network.lan.ipaddr=192.168.7.1",
			"set h1 dhcp.localhost.ip=192.168.7.1",
			"commit h1 network",
			"commit h1 dhcp",
			"free h1",
			"system rm /tmp/dhcp.leases",
			"model",
		};
		if (c.reset_now)
			expected.push_back("switch_reset");
		expected.insert(expected.end(), { c.restart, dnsmasq_restart });
		EXPECT_EQ(events, expected);
	}
}

TEST_F(LanAddress, BothOptionsHoldExactlyTheTextPassed)
{
	for (const char *address : { "10.20.30.1", "fd00:1::1" }) {
		SCOPED_TRACE(address);
		set_lan_ip(address);
		EXPECT_EQ(get("network.lan.ipaddr"), address);
		EXPECT_EQ(get("dhcp.localhost.ip"), address);
	}
	/* The rest of the sections stays. */
	EXPECT_EQ(get("network.lan"), "interface");
	EXPECT_EQ(get("dhcp.localhost"), "domain");
}

TEST_F(LanAddress, WithoutAStoreHandleNothingIsRestarted)
{
	plan.store_fails = true;
	EXPECT_EQ(set_lan_ip("192.168.7.1"), 0);
	EXPECT_EQ(events, strings{ "init NULL" });
}

} // namespace
