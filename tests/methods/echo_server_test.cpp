/* enable_echo_server: the port test, the commands and their order, the
 * stored rule, and what a second call replaces. */
#include "fixture.h"
#include "methods.h"

using doubles::events;
using doubles::only;
using doubles::plan;

namespace {

const std::string query = "query iptables -S zone_wan_input | grep -F -e \"Allow S2S UDP\" size=4096";

/* A rule of ours for port as iptables lists it, and the command deleting it. */
std::string listed(const std::string &port, const std::string &comment = "Allow S2S UDP")
{
	return "-A zone_wan_input -p udp -m udp --dport " + port + " -m comment --comment \"" + comment +
	       "\" -j ACCEPT";
}

std::string deletion(const std::string &port, const std::string &comment = "Allow S2S UDP")
{
	return "iptables -D zone_wan_input -p udp -m udp --dport " + port + " -m comment --comment \"" +
	       comment + "\" -j ACCEPT";
}

std::string insert_line(const std::string &port)
{
	return "system iptables -I zone_wan_input -p udp -m udp --dport " + port +
	       " -m comment --comment \"Allow S2S UDP\" -j ACCEPT";
}

/* Everything one successful call does, with the delete commands it runs
 * for the query's output. */
strings call_events(const std::string &port, const strings &deletes = {})
{
	strings e = {
		"exists /usr/bin/echo_server",
		"system S2S_ECHO_SERVER=1 /usr/bin/echo_server -p " + port + " -f",
		"init h1",
		"set h1 firewall.s2s_rule_udp=rule",
		"set h1 firewall.s2s_rule_udp.name=Allow S2S UDP",
		"set h1 firewall.s2s_rule_udp.dest_port=" + port,
		"set h1 firewall.s2s_rule_udp.proto=udp",
		"set h1 firewall.s2s_rule_udp.src=wan",
		"set h1 firewall.s2s_rule_udp.target=ACCEPT",
		"commit h1 firewall",
		"sync",
		"free h1",
		query,
	};
	for (const std::string &d : deletes)
		e.push_back("system " + d);
	e.push_back(insert_line(port));
	return e;
}

class EchoServerMethod : public methods_test {
protected:
	json_ref resp;

	void call(const std::string &request)
	{
		json_ref req(parse(request));
		EXPECT_EQ(enable_echo_server(req, resp), 0);
	}
};

TEST_F(EchoServerMethod, PortTextsAcceptedAndRefused)
{
	/* The commands take the text as it is; 31 characters is the most the
	 * insert line holds within its 128 bytes. */
	const std::string widest = std::string(27, '0') + "0080";
	const std::string too_wide = "0" + widest;
	struct {
		std::string port; /* JSON text of the member; empty: absent */
		long long code;
	} cases[] = {
		{ R"("800")", 0 },	   { R"("1")", 0 },	   { R"("65534")", 0 },
		{ R"("0080")", 0 },	   { '"' + widest + '"', 0 },
		{ R"("65535")", 20001012 }, { R"("65536")", 20001012 }, { R"("0")", 20001012 },
		{ R"("00")", 20001012 },    { R"("99999999999999999999")", 20001012 },
		{ R"("")", 20001011 },	    { R"("80a")", 20001011 },	{ R"("-1")", 20001011 },
		{ R"("+80")", 20001011 },   { R"(" 80")", 20001011 },	{ R"("80 ")", 20001011 },
		{ "80", 20001011 },	    { "null", 20001011 },	{ "[\"80\"]", 20001011 },
		{ "", 20001011 },	    { '"' + too_wide + '"', 20001011 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.port);
		doubles::reset();
		json_ref r;
		json_ref req(parse(c.port.empty() ? "{}" : "{\"port\": " + c.port + "}"));
		EXPECT_EQ(enable_echo_server(req, r), 0);
		EXPECT_EQ(error_of(r), c.code);
		if (c.code) {
			EXPECT_EQ(member_names(r), (strings{ "err_code", "err_msg" }));
			EXPECT_EQ(events, strings{});
		} else {
			const std::string text = json_string_value(json_object_get(req, "port"));
			EXPECT_EQ(json_object_size(r), 0u);
			EXPECT_EQ(events, call_events(text));
		}
	}
}

TEST_F(EchoServerMethod, StoresTheRuleWithThePortTextAsGiven)
{
	call(R"({"port": "0080"})");
	EXPECT_EQ(events, call_events("0080"));
	EXPECT_EQ(get("firewall.s2s_rule_udp"), "rule");
	EXPECT_EQ(get("firewall.s2s_rule_udp.name"), "Allow S2S UDP");
	EXPECT_EQ(get("firewall.s2s_rule_udp.dest_port"), "0080");
	EXPECT_EQ(get("firewall.s2s_rule_udp.proto"), "udp");
	EXPECT_EQ(get("firewall.s2s_rule_udp.src"), "wan");
	EXPECT_EQ(get("firewall.s2s_rule_udp.target"), "ACCEPT");
}

TEST_F(EchoServerMethod, ASecondCallKillsTheFirstServerAndReplacesItsRule)
{
	call(R"({"port": "800"})");
	doubles::reset();
	plan.query_output = listed("800") + "\n";
	call(R"({"port": "900"})");
	EXPECT_EQ(json_object_size(resp), 0u);
	EXPECT_EQ(events, call_events("900", { deletion("800") }));
	EXPECT_EQ(get("firewall.s2s_rule_udp.dest_port"), "900");
	EXPECT_EQ(read_file("firewall").find("800"), std::string::npos);
}

/* Rules pile up when two runtime rules carry the comment (a firewall
 * reload rebuilt the stored one, say): every one of them goes, each by its
 * own command, however long the listing.  The commands are made here from
 * the port: a rule whose text is anything but one of ours with a port of
 * digits (a stored name that holds a command, a port range, another form)
 * is left alone, and nothing of the listing reaches a shell. */
TEST_F(EchoServerMethod, EveryEarlierOpeningIsDeletedByACommandMadeFromItsPort)
{
	const std::string planted[] = {
		"-A zone_wan_input -p udp -m udp --dport 7000 -m comment --comment \"Allow S2S UDP $(id >/tmp/x)\" -j ACCEPT",
		"-A zone_wan_input -p udp -m udp --dport 7000 -m comment --comment \"Allow S2S UDP\" -j ACCEPT; reboot",
		"-A zone_wan_input -p udp -m udp --dport 70$(id) -m comment --comment \"Allow S2S UDP\" -j ACCEPT",
		"-A zone_wan_input -p udp -m udp --dport 700000 -m comment --comment \"Allow S2S UDP\" -j ACCEPT",
		"-A zone_wan_input -p udp -m udp --dport  -m comment --comment \"Allow S2S UDP\" -j ACCEPT",
		"-A zone_wan_input -p udp -m udp --dport 7000:7100 -m comment --comment \"Allow S2S UDP\" -j ACCEPT",
		"-A zone_wan_input -p udp -m udp --dport 70:80 -m comment --comment \"Allow S2S UDP\" -j ACCEPT",
		"-A zone_wan_input -p tcp -m tcp --dport 7000 -m comment --comment \"Allow S2S UDP\" -j ACCEPT",
		"-A zone_wan_input -p udp -m comment --comment \"x Allow S2S UDP\" -j DROP",
		"-A INPUT -p udp -m udp --dport 7000 -m comment --comment \"Allow S2S UDP\" -j ACCEPT",
	};
	std::string rules;
	strings deletes;
	for (const char *p : { "800", "801", "801" }) {
		rules += listed(p) + "\n";
		deletes.push_back(deletion(p));
	}
	for (const std::string &line : planted)
		rules += line + "\n";
	rules += listed("51820", "!fw3: Allow S2S UDP") + "\n";
	deletes.push_back(deletion("51820", "!fw3: Allow S2S UDP"));
	plan.query_output = rules;
	call(R"({"port": "900"})");
	EXPECT_EQ(json_object_size(resp), 0u);
	EXPECT_EQ(events, call_events("900", deletes));
}

TEST_F(EchoServerMethod, MissingProgramAndMissingStore)
{
	plan.missing_files = { "/usr/bin/echo_server" };
	call(R"({"port": "800"})");
	EXPECT_EQ(error_of(resp), 20001035);
	EXPECT_EQ(events, strings{ "exists /usr/bin/echo_server" });

	/* Without the store the new server runs, but no rule is written or
	 * inserted and no earlier one deleted. */
	doubles::reset();
	json_object_clear(resp);
	plan.store_fails = true;
	plan.query_output = "iptables -D something\n";
	call(R"({"port": "800"})");
	EXPECT_EQ(error_of(resp), 20001036);
	EXPECT_EQ(events, (strings{
		"exists /usr/bin/echo_server",
		"system S2S_ECHO_SERVER=1 /usr/bin/echo_server -p 800 -f",
		"init NULL",
	}));
	EXPECT_EQ(read_file("firewall"), "");
}

} // namespace
