// The file format: what the store reads, that every value it writes comes
// back byte for byte, and that a file it cannot read is reported and kept.
#include "store_fixture.h"

#include <vector>

namespace {

// Cycles through the bytes 1 to 255 until the string is 4096 long: i = 254 gives 255, i = 255
// gives 1 again. Zero is left out because the values are passed on as C strings, which it would
// cut short.
std::string all_bytes_4k()
{
	std::string v;
	for (int i = 0; v.size() < 4096; i++)
		v.push_back((char)(1 + i % 255));
	return v;
}

// The position in this list names the section a value is stored in, so entry 3 goes to p.s3. The
// entries that hold "config evil" would open a section of their own if a quote or newline were
// written unescaped.
const std::vector<std::string> hostile_values = {
	"it's",
	"'",
	"''",
	"'\\''",
	"\"double\"",
	"\"",
	"back\\slash",
	"\\",
	"trailing\\",
	"\\'",
	"a\nb",
	"\n",
	"line\nconfig evil 'x'\n\toption a 'b'",
	"'\nconfig evil\n\toption a '",
	"tab\there",
	"#hash",
	"x # y",
	" lead and trail ",
	"\r\n",
	"",
	"$(reboot)`id`;|&<>",
	"\xc3\xbcnic\xc3\xb8" "de",
	all_bytes_4k(),
};

/* The entries of a list option, in order. */
std::vector<std::string> list_items(uci_option *o)
{
	// Reads the list member without looking at the option's type, so callers must first assert
	// UCI_TYPE_LIST.
	std::vector<std::string> items;
	uci_element *e;
	uci_foreach_element(&o->v.list, e) items.push_back(e->name);
	return items;
}

TEST_F(StoreDir, HostileValuesRoundTripAndAddNothing)
{
	write("p", "");
	uci_context *ctx = open();
	for (size_t i = 0; i < hostile_values.size(); i++) {
		std::string sec = "p.s" + std::to_string(i);
		const char *v = hostile_values[i].c_str();
		ASSERT_EQ(qnuci_set(ctx, sec.c_str(), "t"), 0);
		ASSERT_EQ(qnuci_set(ctx, (sec + ".v").c_str(), v), 0);
		ASSERT_EQ(qnuci_add_list(ctx, (sec + ".l").c_str(), v), 0);
		ASSERT_EQ(qnuci_add_list(ctx, (sec + ".l").c_str(), (hostile_values[i] + "x").c_str()), 0);
	}
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0) << uci_last_error(ctx);
	qnuci_free(ctx);

	ctx = open();
	ASSERT_EQ(qnuci_section_count(ctx, "p.@t"), (int)hostile_values.size());
	uci_package *p;
	ASSERT_EQ(uci_load(ctx, "p", &p), UCI_OK);
	int sections = 0;
	uci_element *e;
	uci_foreach_element(&p->sections, e) sections++;
	EXPECT_EQ(sections, (int)hostile_values.size()) << "a value added a section";
	for (size_t i = 0; i < hostile_values.size(); i++) {
		SCOPED_TRACE("value " + std::to_string(i));
		std::string sec = "p.s" + std::to_string(i);
		/* set to the empty text, an option is removed; an empty list
		 * entry stays an entry */
		const bool empty = hostile_values[i].empty();
		const char *v = qnuci_get(ctx, (sec + ".v").c_str());
		if (empty) {
			EXPECT_EQ(v, nullptr);
		} else {
			ASSERT_NE(v, nullptr);
			EXPECT_EQ(std::string(v), hostile_values[i]);
		}
		uci_option *o = qnuci_get_option(ctx, (sec + ".l").c_str());
		ASSERT_NE(o, nullptr);
		ASSERT_EQ(o->type, UCI_TYPE_LIST);
		EXPECT_EQ(list_items(o), (std::vector<std::string>{ hostile_values[i], hostile_values[i] + "x" }));
		int options = 0;
		uci_foreach_element(&uci_to_section(o->section)->options, e) options++;
		EXPECT_EQ(options, empty ? 1 : 2);
	}
	qnuci_free(ctx);
}

// The text becomes package p, and the path is then looked up in it.
struct read_case {
	const char *text;
	const char *path;
	const char *value;
};

const read_case read_cases[] = {
	{ "config t 'n'\n\toption a 'x y'\n", "p.n.a", "x y" },
	{ "config t n\n\toption a \"say \\\"hi\\\" \\\\ ok\"\n", "p.n.a", "say \"hi\" \\ ok" },
	{ "config t n\n\toption a plain\n", "p.n.a", "plain" },
	{ "config t n\n\toption a 'it'\\''s'\n", "p.n.a", "it's" },
	{ "config t n\n\toption a pre'fix'\"ed\"\n", "p.n.a", "prefixed" },
	{ "# top\nconfig t n # trailing\n\toption a 'v' # c\n# end", "p.n.a", "v" },
	{ "config t n\n\toption a '#not a comment'\n", "p.n.a", "#not a comment" },
	{ "config t n\n\toption a 'l1\nl2'\n\toption b after\n", "p.n.b", "after" },
	{ "config t n\n\toption a 'l1\nl2'\n", "p.n.a", "l1\nl2" },
	{ "package p\n\nconfig t n\n\toption a v", "p.n.a", "v" },
	{ "config t n\r\n\toption a v\r\n", "p.n.a", "v" },
	{ "config t\n\toption a first\nconfig t\n\toption a second\n", "p.@t[1].a", "second" },
	{ "config t\n\toption a first\nconfig t\n\toption a second\n", "p.@t[-2].a", "first" },
	{ "config t n\n\toption a one\nconfig u n\n\toption b two\n", "p.n", "u" },
	{ "config t n\n\toption a one\nconfig u n\n\toption b two\n", "p.n.a", "one" },
	{ "config t n\n\toption a \"\"\n", "p.n.a", "<absent>" },
	{ "config t n\n\toption a 'x'\n\toption a ''\n", "p.n.a", "<absent>" },
	{ "config t n\n\toption a 'x'\n\toption a 'y'\n", "p.n.a", "y" },
};

TEST_F(StoreDir, ReadsUciSyntax)
{
	for (const read_case &c : read_cases) {
		SCOPED_TRACE(c.text);
		write("p", c.text);
		EXPECT_EQ(stored(c.path), c.value);
	}
}

TEST_F(StoreDir, ListsKeepOrderAndMixWithOptions)
{
	write("p", "config t n\n\tlist l a\n\tlist l 'b c'\n\toption o x\n\tlist l \"d\"\n");
	uci_context *ctx = open();
	uci_option *o = qnuci_get_option(ctx, "p.n.l");
	ASSERT_NE(o, nullptr);
	ASSERT_EQ(o->type, UCI_TYPE_LIST);
	EXPECT_EQ(list_items(o), (std::vector<std::string>{ "a", "b c", "d" }));
	EXPECT_EQ(qnuci_get(ctx, "p.n.l"), nullptr) << "a list has no single value";
	EXPECT_STREQ(qnuci_get(ctx, "p.n.o"), "x");
	qnuci_free(ctx);
}

// The text is a std::string because one case holds a zero byte, and line is the 1-based line the
// error must name.
struct bad_case {
	std::string text;
	int line;
};

const std::vector<bad_case> bad_cases = {
	{ "config t n\n\toption a 'unterminated\n\n", 2 },
	{ "config t n\n\toption a \"unterminated\n", 2 },
	{ "\toption a b\n", 1 },
	{ "config t n\nbogus x\n", 2 },
	{ "config t 'bad.name'\n", 1 },
	{ "config 'bad/type' n\n", 1 },
	{ "config t n\n\toption a\n", 2 },
	{ "config t n\n\toption a b c\n", 2 },
	{ "config t n\n\toption 'a-b' c\n", 2 },
	{ "config\n", 1 },
	{ "config t n\n\toption a x\\", 2 },
	{ std::string("config t n\n\n\n\toption a b\0c\n", 27), 4 },
	{ "config t n\n\toption a 'x\ny'\n\tlist\n", 4 },
};

TEST_F(StoreDir, MalformedFilesAreReportedByLineAndNeverWritten)
{
	for (const bad_case &c : bad_cases) {
		SCOPED_TRACE(c.text);
		write("p", c.text);
		uci_context *ctx = open();
		testing::internal::CaptureStderr();
		// The first access through the handle loads the package, so the parse error already
		// surfaces here, both in the handle and on stderr.
		EXPECT_EQ(qnuci_set(ctx, "p.n.a", "new"), -1);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(ctx->err, UCI_ERR_PARSE);
		std::string where = path("p") + ":" + std::to_string(c.line) + ":";
		EXPECT_NE(std::string(uci_last_error(ctx)).find(where), std::string::npos) << uci_last_error(ctx);
		EXPECT_NE(err.find(where), std::string::npos) << err;
		testing::internal::CaptureStderr();
		// The failed load must not leave an empty package behind that a commit would write over
		// the file.
		EXPECT_EQ(qnuci_commit(ctx, "p"), -1);
		testing::internal::GetCapturedStderr();
		qnuci_free(ctx);
		EXPECT_EQ(read("p"), c.text);
	}
}

TEST_F(StoreDir, FileBrokenBeforeCommitIsLeftAsItIs)
{
	write("p", "config t n\n\toption a old\n");
	uci_context *ctx = open();
	// Loads the package while the file is still good, so the failure below can only come from the
	// commit reading the file again.
	ASSERT_EQ(qnuci_set(ctx, "p.n.a", "new"), 0);
	const std::string garbage = "config t n\n\toption a 'half written\n";
	write("p", garbage);
	testing::internal::CaptureStderr();
	EXPECT_EQ(qnuci_commit(ctx, "p"), -1);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find(path("p") + ":2:"), std::string::npos) << err;
	EXPECT_EQ(read("p"), garbage);
	qnuci_free(ctx);
}

TEST_F(StoreDir, WrittenFileIsPlainUci)
{
	write("p", "");
	uci_context *ctx = open();
	ASSERT_EQ(qnuci_set(ctx, "p.wg1", "interface"), 0);
	ASSERT_EQ(qnuci_set(ctx, "p.wg1.mtu", "1420"), 0);
	ASSERT_EQ(qnuci_add_list(ctx, "p.wg1.address", "10.0.0.1/24"), 0);
	uci_package *pkg;
	ASSERT_EQ(uci_load(ctx, "p", &pkg), UCI_OK);
	uci_section *s;
	ASSERT_EQ(uci_add_section(ctx, pkg, "peer", &s), UCI_OK);
	uci_ptr ptr = {};
	ptr.p = pkg;
	ptr.s = s;
	ptr.option = "endpoint";
	ptr.value = "it's";
	ASSERT_EQ(uci_set(ctx, &ptr), UCI_OK);
	ASSERT_EQ(qnuci_commit(ctx, "p"), 0);
	qnuci_free(ctx);
	EXPECT_EQ(read("p"), "\n"
			     "config interface 'wg1'\n"
			     "\toption mtu '1420'\n"
			     "\tlist address '10.0.0.1/24'\n"
			     "\n"
			     "config peer\n"
			     "\toption endpoint 'it'\\''s'\n"
			     "\n");
}

} // namespace
