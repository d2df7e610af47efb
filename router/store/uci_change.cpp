/* The change log of a package and its replay onto the file as it stands at
 * commit time. */
#include <cstring>

#include "uci_internal.h"
#include "wiped_text.h"

/* A section this context added and now deletes is never written. */
static void forget_added(uci_package *p, uci_section *s)
{
	for (size_t i = p->state->log.size(); i-- > 0;) {
		change &c = p->state->log[i];
		if (c.op == OP_SECTION_ADD && c.added == s) {
			c.added = nullptr;
			return;
		}
	}
}

void record(uci_package *p, change_op op, uci_section *s, const char *name, const char *value)
{
	if (rec_of(s)->ref.kind == REF_NEW && op != OP_SECTION_ADD) {
		/* the add copies the section whole at commit */
		if (op == OP_SECTION_DEL)
			forget_added(p, s);
		return;
	}
	change c;
	c.op = op;
	c.ref = rec_of(s)->ref;
	if (op == OP_SECTION_ADD)
		c.added = s;
	if (c.ref.kind == REF_NAMED)
		c.section = s->e.name;
	if (name)
		c.name = name;
	if (value)
		c.value = value;
	p->state->log.push_back(std::move(c));
}

void clear_log(uci_package_state &state)
{
	for (change &c : state.log)
		wipe_text(c.value);
	state.log.clear();
}

namespace {

/* Where replay finds the sections the log names. */
struct replay_index {
	std::unordered_map<std::string, uci_section *> loaded;
	/* the file's sections of each type in order, as read, and those that
	 * replay has removed since (the pointers above may dangle) */
	name_map<std::vector<uci_section *>> by_type;
	std::unordered_set<uci_section *> gone;
	const uci_package_state *mine;
};

void index_fresh(uci_package *fresh, replay_index &ix)
{
	for (uci_list *l = fresh->sections.next; l != &fresh->sections; l = l->next) {
		sec_rec *r = rec_of(uci_to_section(l));
		if (r->ref.kind == REF_LOADED)
			ix.loaded[loaded_key(r->ref.type, r->ref.hash, r->ref.index)] = &r->s;
	}
	ix.by_type = fresh->state->by_type;
}

/* A loaded anonymous section whose contents are no longer in the file.
 * Another context changed it, or removed it.  It is taken to be the
 * section now at its old position only when that one is a changed section
 * (its contents were not among those loaded) and its type has as many
 * sections as were loaded, so that nothing shows a section removed or
 * added before it. */
uci_section *changed_in_place(const replay_index &ix, const change &c)
{
	auto lt = ix.mine->loaded.find(c.ref.type);
	auto now = ix.by_type.find(c.ref.type);
	if (lt == ix.mine->loaded.end() || now == ix.by_type.end() || now->second.size() != lt->second.count ||
	    c.ref.position >= now->second.size())
		return nullptr;
	uci_section *s = now->second[c.ref.position];
	if (ix.gone.count(s) || !s->anonymous)
		return nullptr;
	const sec_rec *r = rec_of(s);
	if (r->ref.kind != REF_LOADED || lt->second.hashes.count(r->ref.hash))
		return nullptr;
	return s;
}

uci_section *resolve(uci_package *fresh, replay_index &ix, const change &c)
{
	switch (c.ref.kind) {
	case REF_NAMED: {
		/* a generated name of an anonymous section is no match */
		uci_section *s = section_named(fresh, c.section.c_str());
		return s && !s->anonymous ? s : nullptr;
	}
	case REF_LOADED: {
		auto it = ix.loaded.find(loaded_key(c.ref.type, c.ref.hash, c.ref.index));
		return it == ix.loaded.end() ? changed_in_place(ix, c) : it->second;
	}
	case REF_NEW:
		/* nothing is logged of a section this context added but the
		 * add itself */
		return nullptr;
	}
	return nullptr;
}

void forget(replay_index &ix, const change &c)
{
	if (c.ref.kind == REF_LOADED)
		ix.loaded.erase(loaded_key(c.ref.type, c.ref.hash, c.ref.index));
}

/* A section of this context, as it stands, added to fresh. */
void copy_section(uci_context *ctx, uci_package *fresh, uci_section *from)
{
	uci_section *s = &section_new(ctx, fresh, from->type, nullptr)->s;
	uci_element *e;
	uci_foreach_element(&from->options, e) {
		uci_option *o = uci_to_option(e);
		if (o->type == UCI_TYPE_STRING) {
			option_set(s, e->name, o->v.string);
			continue;
		}
		uci_element *item;
		uci_foreach_element(&o->v.list, item)
			option_add_list(s, e->name, item->name);
	}
}

void replay_one(uci_context *ctx, uci_package *fresh, replay_index &ix, const change &c)
{
	uci_section *s = c.op == OP_SECTION_ADD ? nullptr : resolve(fresh, ix, c);
	switch (c.op) {
	case OP_SECTION_SET:
		if (s)
			section_set_type(fresh, s, c.value.c_str());
		else if (c.ref.kind == REF_NAMED)
			section_new(ctx, fresh, c.value.c_str(), c.section.c_str());
		return;
	case OP_SECTION_ADD:
		if (c.added)
			copy_section(ctx, fresh, c.added);
		return;
	case OP_SECTION_DEL:
		if (s) {
			forget(ix, c);
			ix.gone.insert(s);
			section_free(fresh, s);
		}
		return;
	default:
		break;
	}
	/* Options of a section that is gone (removed by another context since
	 * this one loaded it) have nowhere to go. */
	if (!s)
		return;
	if (c.op == OP_OPTION_SET)
		option_set(s, c.name.c_str(), c.value.c_str());
	else if (c.op == OP_LIST_ADD)
		option_add_list(s, c.name.c_str(), c.value.c_str());
	else
		option_delete(s, c.name.c_str());
}

} // namespace

void replay(uci_context *ctx, uci_package *fresh, const uci_package_state &mine)
{
	replay_index ix;
	ix.mine = &mine;
	index_fresh(fresh, ix);
	for (const change &c : mine.log)
		replay_one(ctx, fresh, ix, c);
}
