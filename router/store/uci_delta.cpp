/* The save directory's changes applied to a package: a commit takes along
 * what waits there for its package, as the router's own library writes it,
 * before the context's own changes, which were made after them; and the
 * uci tool sees them through uci_apply_delta. */
#include <cstdlib>
#include <string>
#include <vector>

#include "delta_line.h"
#include "save_dir.h"
#include "uci_call.h"
#include "wiped_text.h"

struct pending_take {
	pending_file pf;
	std::vector<delta_change> changes;
};

void pending_take_deleter::operator()(pending_take *t) const
{
	pending_forget(t->changes);
	pending_close(t->pf);
	delete t;
}

namespace {

/* The place a reorder names: decimal digits, anything past the end being
 * the end. */
bool read_place(const std::string &text, size_t &place)
{
	if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
		return false;
	place = strtoul(text.c_str(), nullptr, 10);
	return true;
}

/* A named section made, or one retyped: a set or an add of a section. */
int make_section(uci_context *ctx, uci_package *p, uci_section *s, const delta_change &c)
{
	if (!valid_type(c.value.c_str()))
		return set_error(ctx, UCI_ERR_INVAL, delta_path(c) + ": invalid section type");
	if (s)
		section_set_type(p, s, c.value.c_str());
	else
		section_new(ctx, p, c.value.c_str(), c.section.c_str());
	return UCI_OK;
}

int rename_entry(uci_context *ctx, uci_package *p, uci_section *s, const delta_change &c)
{
	if (!valid_name(c.value.c_str()))
		return set_error(ctx, UCI_ERR_INVAL, delta_path(c) + ": invalid new name");
	if (c.option.empty()) {
		uci_section *other = delta_find_section(p, c.value);
		if (other && other != s)
			return set_error(ctx, UCI_ERR_DUPLICATE, delta_path(c) + ": the new name is taken");
		section_rename(ctx, p, s, c.value.c_str());
		return UCI_OK;
	}
	uci_option *o = option_find(s, c.option.c_str());
	if (!o)
		return set_error(ctx, UCI_ERR_NOTFOUND, delta_path(c) + ": entry not found");
	if (option_find(s, c.value.c_str()))
		return set_error(ctx, UCI_ERR_DUPLICATE, delta_path(c) + ": the new name is taken");
	option_rename(s, o, c.value.c_str());
	return UCI_OK;
}

/* Applies one change to p: UCI_OK, or why it does not apply (with the
 * context's error set).  Nothing is recorded: these are someone's changes
 * already, kept in the save directory. */
int apply_change(uci_context *ctx, uci_package *p, const delta_change &c)
{
	if (c.package != p->e.name)
		return set_error(ctx, UCI_ERR_INVAL, delta_path(c) + ": a change of another package");
	uci_section *s = delta_find_section(p, c.section);
	if ((c.op == DELTA_SET && c.option.empty()) || c.op == DELTA_ADD)
		return make_section(ctx, p, s, c);
	/* removing what is absent does nothing, but an anonymous section
	 * that is gone by the name the change knew is one that changed or
	 * moved since: said, so that it is not thought removed */
	if (c.op == DELTA_DELETE && !s && delta_generated_name(c.section))
		return set_error(ctx, UCI_ERR_NOTFOUND, delta_path(c) + ": section changed or moved since");
	if (c.op == DELTA_DELETE) {
		if (s && c.option.empty())
			section_free(p, s);
		else if (s)
			option_delete(s, c.option.c_str());
		return UCI_OK;
	}
	if (!s)
		return set_error(ctx, UCI_ERR_NOTFOUND, delta_path(c) + ": section not found (removed, or changed or moved since, for an anonymous one)");
	size_t place = 0;
	switch (c.op) {
	case DELTA_SET:
		if (c.value.empty())
			option_delete(s, c.option.c_str());
		else
			option_set(s, c.option.c_str(), c.value.c_str());
		return UCI_OK;
	case DELTA_LIST_ADD:
		option_add_list(s, c.option.c_str(), c.value.c_str());
		return UCI_OK;
	case DELTA_LIST_DEL:
		option_del_list(s, c.option.c_str(), c.value.c_str());
		return UCI_OK;
	case DELTA_RENAME:
		return rename_entry(ctx, p, s, c);
	case DELTA_REORDER:
		if (!read_place(c.value, place))
			return set_error(ctx, UCI_ERR_INVAL, delta_path(c) + ": invalid place");
		section_move(p, s, place);
		return UCI_OK;
	case DELTA_DELETE:
	case DELTA_ADD:
		break;
	}
	return UCI_OK;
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
			pending_warn(err == PENDING_FOREIGN_DIR ? dir : t->pf.path, pending_error_text(err));
		t->pf.fd = -1;
		return t;
	}
	std::vector<int> bad_lines;
	bool torn = false;
	if (int err = pending_read(t->pf, t->changes, bad_lines, &torn)) {
		pending_warn(t->pf.path, pending_error_text(err));
		pending_forget(t->changes);
		pending_close(t->pf);
		return t;
	}
	for (int line : bad_lines)
		pending_warn(t->pf.path + ":" + std::to_string(line), "unreadable pending change passed over");
	return t;
}

bool pending_take_empty(const pending_take *t)
{
	return t->pf.fd < 0;
}

/* A change that no longer applies (its section removed or moved by a
 * commit since) is said and passed over, as the router's library does. */
void pending_take_apply(uci_context *ctx, uci_package *fresh, const pending_take *t)
{
	for (const delta_change &c : t->changes)
		if (apply_change(ctx, fresh, c) != UCI_OK)
			pending_warn_unapplied(c, uci_last_error(ctx));
	clear_error(ctx);
}

void pending_take_done(pending_take *t)
{
	if (t->pf.fd < 0)
		return;
	if (int err = pending_remove(t->pf))
		pending_warn(t->pf.path, pending_error_text(err));
}

UCI_EXPORT int uci_apply_delta(struct uci_context *ctx, struct uci_package *p, const char *line)
{
	return context_call(ctx, [&]() -> int {
		if (!p || p->ctx != ctx || !line)
			return set_error(ctx, UCI_ERR_INVAL, "no package of this context given");
		std::string text = line;
		size_t pos = 0;
		delta_change c;
		delta_read r = delta_next(text, pos, c);
		int rc = r != DELTA_READ || pos != text.size()
				 ? set_error(ctx, UCI_ERR_PARSE, "not one change line")
				 : apply_change(ctx, p, c);
		wipe_text(text);
		wipe_text(c.value);
		return rc;
	});
}
