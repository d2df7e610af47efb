/* A commit takes along the uci tool's pending changes of its package, as
 * the router's own library writes what waits in its save directory: they
 * come before the context's own changes, which were made after them. */
#include <cstdio>
#include <string>
#include <vector>

#include "pending.h"
#include "uci_call.h"
#include "wiped_text.h"

struct pending_take {
	pending_file pf;
	std::vector<pending_change> changes;
};

void pending_take_deleter::operator()(pending_take *t) const
{
	for (pending_change &c : t->changes)
		wipe_text(c.value);
	pending_close(t->pf);
	delete t;
}

namespace {

void warn(const std::string &what, const char *why)
{
	fprintf(stderr, "uci: warning: %s: %s\n", what.c_str(), why);
}

void warn_change(const pending_change &c, const char *why)
{
	fprintf(stderr, "uci: warning: pending %s of %s no longer applies: %s\n", pending_op_name(c.op),
		c.path.c_str(), why);
}

/* What a pending path names in the package: "pkg.section[.option]", the
 * section by name or as @type[i]. */
struct target {
	uci_section *s = nullptr;
	std::string section; /* the name, for one that does not exist yet */
	std::string option;  /* empty for the section itself */
	bool by_position = false;
};

bool resolve(uci_package *p, const std::string &path, target &t)
{
	size_t dot = path.find('.');
	if (dot == std::string::npos || path.compare(0, dot, p->e.name) != 0)
		return false;
	std::string rest = path.substr(dot + 1);
	size_t dot2 = rest.find('.');
	t.section = rest.substr(0, dot2);
	if (dot2 != std::string::npos)
		t.option = rest.substr(dot2 + 1);
	if (!t.option.empty() && !valid_name(t.option.c_str()))
		return false;
	if (t.section[0] == '@') {
		std::string type;
		long index = 0;
		if (!parse_extended(t.section.c_str(), type, index))
			return false;
		t.by_position = true;
		t.s = section_at(p, type.c_str(), index);
		return true;
	}
	if (!valid_name(t.section.c_str()))
		return false;
	/* a generated name of an anonymous section means nothing outside
	 * the context that made it */
	t.s = section_named(p, t.section.c_str());
	if (t.s && t.s->anonymous)
		t.s = nullptr;
	return true;
}

void set_section(uci_context *ctx, uci_package *p, const pending_change &c, const target &t)
{
	if (c.value.empty()) {
		if (t.s)
			section_free(p, t.s);
	} else if (!valid_type(c.value.c_str())) {
		warn_change(c, "invalid section type");
	} else if (t.s) {
		section_set_type(p, t.s, c.value.c_str());
	} else if (!t.by_position) {
		section_new(ctx, p, c.value.c_str(), t.section.c_str());
	} else {
		warn_change(c, "section not found");
	}
}

void apply_one(uci_context *ctx, uci_package *p, const pending_change &c)
{
	target t;
	if (!resolve(p, c.path, t))
		return warn_change(c, "invalid path");
	if (!c.anchor.empty() && (!t.s || !pending_anchor_holds(t.s, c.anchor)))
		return warn_change(c, "the section at that position is another one now");
	if (c.op == PENDING_SET && t.option.empty())
		return set_section(ctx, p, c, t);
	if (!t.s) {
		if (c.op != PENDING_DELETE)
			warn_change(c, "section not found");
		return;
	}
	switch (c.op) {
	case PENDING_SET:
		if (c.value.empty())
			option_delete(t.s, t.option.c_str());
		else
			option_set(t.s, t.option.c_str(), c.value.c_str());
		return;
	case PENDING_ADD_LIST:
		if (t.option.empty())
			return warn_change(c, "a list needs an option name");
		option_add_list(t.s, t.option.c_str(), c.value.c_str());
		return;
	case PENDING_DELETE:
		if (t.option.empty())
			section_free(p, t.s);
		else
			option_delete(t.s, t.option.c_str());
		return;
	}
}

} // namespace

pending_take_ptr pending_take_open(uci_context *ctx, const char *package)
{
	pending_take_ptr t(new pending_take);
	const std::string dir = ctx->savedir;
	if (int err = pending_open(t->pf, dir, package, PENDING_EXCLUSIVE)) {
		/* a directory or file someone else could have written: its
		 * changes are not the caller's to commit */
		if (err != ENOENT)
			warn(err == PENDING_FOREIGN_DIR ? dir : t->pf.path, pending_error_text(err));
		t->pf.fd = -1;
		return t;
	}
	std::vector<int> skipped;
	bool torn = false;
	if (int err = pending_read_readable(t->pf, t->changes, skipped, &torn)) {
		warn(t->pf.path, pending_error_text(err));
		t->changes.clear();
		pending_close(t->pf);
		return t;
	}
	for (int line : skipped)
		warn(t->pf.path + ":" + std::to_string(line), "unreadable pending change passed over");
	return t;
}

bool pending_take_empty(const pending_take *t)
{
	return t->pf.fd < 0;
}

void pending_take_apply(uci_context *ctx, uci_package *fresh, const pending_take *t)
{
	for (const pending_change &c : t->changes)
		apply_one(ctx, fresh, c);
}

void pending_take_done(pending_take *t)
{
	if (t->pf.fd < 0)
		return;
	if (int err = pending_remove(t->pf))
		warn(t->pf.path, pending_error_text(err));
}
