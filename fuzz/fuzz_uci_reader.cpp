/*
 * The store's file reader.  The input is written as the file of a package
 * and loaded.  When it loads, a change is committed, which writes the whole
 * package back; loading that file again must give the same tree plus the
 * change.  When it does not load, a commit through the path library must
 * leave the file exactly as it was.
 *
 * The store reports every file it cannot parse on stderr; run the target
 * with -close_fd_mask=2 to keep libFuzzer's own output readable.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "store_files.h"
#include "uci_store.h"

namespace {

struct option_rec {
	std::string name;
	bool list;
	std::vector<std::string> values;
	bool operator==(const option_rec &) const = default;
};

struct section_rec {
	bool anonymous;
	std::string name; /* empty for anonymous sections */
	std::string type;
	std::vector<option_rec> options;
	bool operator==(const section_rec &) const = default;
};

using tree = std::vector<section_rec>;

std::string file;
const char package[] = "fuzzpkg";

tree snapshot(uci_package *p)
{
	tree t;
	uci_element *se, *oe, *ve;
	uci_foreach_element(&p->sections, se) {
		uci_section *s = uci_to_section(se);
		section_rec rec{s->anonymous, s->anonymous ? "" : se->name, s->type, {}};
		uci_foreach_element(&s->options, oe) {
			uci_option *o = uci_to_option(oe);
			option_rec opt{oe->name, o->type == UCI_TYPE_LIST, {}};
			if (opt.list) {
				uci_foreach_element(&o->v.list, ve)
					opt.values.push_back(ve->name);
			} else {
				opt.values.push_back(o->v.string);
			}
			rec.options.push_back(std::move(opt));
		}
		t.push_back(std::move(rec));
	}
	return t;
}

std::string read_back()
{
	std::string text;
	if (!read_text(file, text))
		abort();
	return text;
}

void check_unparsable(const uint8_t *data, size_t size)
{
	uci_context *ctx = qnuci_init();
	if (!ctx)
		abort();
	qnuci_set(ctx, "fuzzpkg.fuzz_marker", "marker");
	qnuci_commit(ctx, package);
	qnuci_free(ctx);
	const std::string now = read_back();
	if (now.size() != size || memcmp(now.data(), data, size) != 0)
		abort();
}

void check_round_trip(uci_context *ctx, uci_package *p)
{
	tree expect = snapshot(p);
	uci_section *marker = nullptr;
	if (uci_add_section(ctx, p, "fuzz_marker", &marker) != UCI_OK)
		abort();
	if (uci_commit(ctx, p) != UCI_OK)
		abort();
	expect.push_back({true, "", "fuzz_marker", {}});

	uci_context *again = uci_alloc_context();
	if (!again)
		abort();
	uci_package *q = nullptr;
	if (uci_load(again, package, &q) != UCI_OK)
		abort();
	if (snapshot(q) != expect)
		abort();
	uci_free_context(again);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	file = make_store_dir("s2s-fuzz-uci") + "/" + package;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	if (!write_text(file, std::string(reinterpret_cast<const char *>(data), size)))
		abort();

	uci_context *ctx = uci_alloc_context();
	if (!ctx)
		abort();
	uci_package *p = nullptr;
	const int r = uci_load(ctx, package, &p);
	if (r == UCI_OK)
		check_round_trip(ctx, p);
	uci_free_context(ctx);
	if (r != UCI_OK)
		check_unparsable(data, size);
	return 0;
}
