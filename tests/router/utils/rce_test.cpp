#include <gtest/gtest.h>

#include <string>

#include "qn_utils.h"

namespace {

struct rce_case {
	const char *json;
	int risk;
};

/* Parsed with JSON_ALLOW_NUL so that an escaped zero byte reaches the test. */
json_t *parse(const char *text)
{
	json_error_t err;
	json_t *v = json_loads(text, JSON_ALLOW_NUL, &err);
	EXPECT_NE(v, nullptr) << text << ": " << err.text;
	return v;
}

TEST(RceRisk, Table)
{
	const rce_case cases[] = {
		/* What a real set_config carries passes. */
		{ R"j({"interface":{"private_key":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
		      "address":["10.0.0.1/24","fd00::1/64"],"mtu":"1420","metric":"80",
		      "listen_port":"51820","fwmark":"0x51"},
		     "peer":[{"public_key":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
		      "endpoint":"vpn.example.com:51820","keepalive":"25",
		      "allowed_ips":["0.0.0.0/0","::/0"]},
		      {"endpoint":"[fe80::1%eth0]:51820","preshared_key":"=="}],
		     "restart":true,"lan_ip":"192.168.8.1"})j", 0 },
		{ R"j({})j", 0 },
		{ R"j({"a":""})j", 0 },
		{ R"j({"a":"user@host,x=1"})j", 0 },
		/* Never a risk: they print as themselves. */
		{ R"j({"n":12,"r":-1.5e10,"t":true,"f":false,"z":null,"l":[1,[2,[null]]]})j", 0 },
		/* Every shell metacharacter, quote and blank, alone. */
		{ R"j({"a":";"})j", 1 }, { R"j({"a":"|"})j", 1 }, { R"j({"a":"&"})j", 1 },
		{ R"j({"a":"$"})j", 1 }, { R"j({"a":"`"})j", 1 }, { R"j({"a":"("})j", 1 },
		{ R"j({"a":")"})j", 1 }, { R"j({"a":"<"})j", 1 }, { R"j({"a":">"})j", 1 },
		{ R"j({"a":"{"})j", 1 }, { R"j({"a":"}"})j", 1 }, { R"j({"a":"*"})j", 1 },
		{ R"j({"a":"?"})j", 1 }, { R"j({"a":"!"})j", 1 }, { R"j({"a":"~"})j", 1 },
		{ R"j({"a":"#"})j", 1 }, { R"j({"a":"\\"})j", 1 }, { R"j({"a":"'"})j", 1 },
		{ R"j({"a":"\""})j", 1 }, { R"j({"a":" "})j", 1 }, { R"j({"a":"\t"})j", 1 },
		{ R"j({"a":"\n"})j", 1 }, { R"j({"a":"\r"})j", 1 }, { R"j({"a":"^"})j", 1 },
		{ R"j({"a":"\u007f"})j", 1 }, { R"j({"a":"\u0001"})j", 1 },
		/* A zero byte must not hide what follows it. */
		{ R"j({"a":"ok\u0000;reboot"})j", 1 },
		/* Non-ASCII letters are outside the set too. */
		{ R"j({"a":"caf\u00e9"})j", 1 },
		/* Found wherever it sits. */
		{ R"j({"interface":{"address":["10.0.0.1/24","$(reboot)"]}})j", 1 },
		{ R"j({"peer":[{},{"allowed_ips":[[["x;y"]]]}]})j", 1 },
		{ R"j([1,2,"a b"])j", 1 },
		/* Member names count, whatever their value. */
		{ R"j({"a;b":1})j", 1 },
		{ R"j({"peer":[{"end point":null}]})j", 1 },
	};
	for (const rce_case &c : cases) {
		json_t *v = parse(c.json);
		if (!v)
			continue;
		EXPECT_EQ(is_rce_risk(v) != 0, c.risk != 0) << c.json;
		json_decref(v);
	}
}

TEST(RceRisk, BytesOnlyCodeCanBuild)
{
	/* The parser refuses such text; a caller building values does not. */
	json_t *obj = json_object();
	json_object_set_new(obj, "a", json_stringn_nocheck("ab\xff", 3));
	EXPECT_NE(is_rce_risk(obj), 0);
	json_decref(obj);

	obj = json_object();
	json_object_setn_new_nocheck(obj, "k\xc3", 2, json_integer(1));
	EXPECT_NE(is_rce_risk(obj), 0);
	json_decref(obj);

	/* A member name with a zero byte inside, which only code can make. */
	obj = json_object();
	json_object_setn_new_nocheck(obj, "ok\0;x", 5, json_null());
	EXPECT_NE(is_rce_risk(obj), 0);
	json_decref(obj);

	EXPECT_EQ(is_rce_risk(nullptr), 0);
}

TEST(RceRisk, NestingDeeperThanAnyParsedRequestIsRefused)
{
	auto nest = [](int depth) {
		json_t *v = json_string("safe");
		for (int i = 0; i < depth; i++) {
			json_t *a = json_array();
			json_array_append_new(a, v);
			v = a;
		}
		return v;
	};
	json_t *shallow = nest(1000);
	EXPECT_EQ(is_rce_risk(shallow), 0);
	json_decref(shallow);
	json_t *deep = nest(5000);
	EXPECT_NE(is_rce_risk(deep), 0);
	json_decref(deep);
}

} // namespace
