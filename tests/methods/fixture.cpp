#include "fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "file_text.h"
#include "method_frame.h"
#include "qn_utils.h"
#include "qnuci.h"
#include "uci_store.h"

namespace {

const char *const packages[] = { "qn_s2s", "qnconfig", "firewall", "network", "dhcp" };

/* A handle of the real store on the test's directory, released on exit. */
struct reader {
	// Declared before the handle so that it is built first and destroyed last: both the opening
	// and the closing go unrecorded.
	doubles::quiet q;
	uci_context *ctx = qnuci_init();
	~reader()
	{
		if (ctx)
			qnuci_free(ctx);
	}
};

} // namespace

json_t *parse(const std::string &text)
{
	json_error_t err;
	json_t *v = json_loads(text.c_str(), 0, &err);
	EXPECT_NE(v, nullptr) << err.text << " in " << text;
	// The failed expectation does not stop the test, so an empty object keeps the caller going
	// without a null.
	return v ? v : json_object();
}

std::vector<std::string> member_names(json_t *obj)
{
	std::vector<std::string> names;
	for (void *it = json_object_iter(obj); it; it = json_object_iter_next(obj, it))
		names.push_back(json_object_iter_key(it));
	return names;
}

long long error_of(json_t *response)
{
	json_t *code = json_object_get(response, "err_code");
	if (!code)
		return 0;
	EXPECT_TRUE(json_is_integer(code));
	long long n = json_integer_value(code);
	EXPECT_STREQ(json_string_value(json_object_get(response, "err_msg")),
		     method_err_text((int)(n % 100)));
	return n;
}

void methods_test::SetUp()
{
	doubles::reset();
	// mkdtemp replaces the X's in place, so this must be a writable array.
	char tmpl[] = "/tmp/s2s-methods-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	dir = tmpl;
	// Each package starts as an empty file; the two writes below replace the texts of network and
	// dhcp.
	for (const char *p : packages)
		write_file(p, "");
	write_file("network", "config interface 'lan'\n\toption ipaddr '192.168.1.1'\n");
	write_file("dhcp", "config domain 'localhost'\n\toption ip '192.168.1.1'\n");
	setenv("UCI_CONFIG_DIR", dir.c_str(), 1);
}

void methods_test::TearDown()
{
	unsetenv("UCI_CONFIG_DIR");
	std::filesystem::remove_all(dir);
}

std::string methods_test::read_file(const std::string &package) const
{
	// The leading :: picks the free function; without it the method would call itself.
	return ::read_file(path(package));
}

void methods_test::write_file(const std::string &package, const std::string &text) const
{
	// The temporary stream is closed at the end of the statement, so the text is in the file
	// before the store reads it.
	std::ofstream(path(package), std::ios::binary) << text;
}

std::vector<std::string> methods_test::snapshot() const
{
	std::vector<std::string> all;
	for (const char *p : packages)
		all.push_back(read_file(p));
	return all;
}

std::optional<std::string> methods_test::get(const std::string &p) const
{
	reader r;
	const char *v = r.ctx ? qnuci_get(r.ctx, p.c_str()) : nullptr;
	// The text is copied before the reader's destructor closes the handle it came from.
	return v ? std::optional<std::string>(v) : std::nullopt;
}

std::vector<std::string> methods_test::list(const std::string &p) const
{
	reader r;
	std::vector<std::string> out;
	uci_option *o = r.ctx ? qnuci_get_option(r.ctx, p.c_str()) : nullptr;
	if (!o)
		return out;
	// An option holding a single string is returned as a list of one entry.
	if (o->type == UCI_TYPE_STRING) {
		out.push_back(o->v.string);
		return out;
	}
	/* A list's values are elements whose names are the values. */
	uci_element *e;
	uci_foreach_element(&o->v.list, e)
		out.push_back(e->name);
	return out;
}

int methods_test::count(const std::string &p) const
{
	reader r;
	return r.ctx ? qnuci_section_count(r.ctx, p.c_str()) : -1;
}
