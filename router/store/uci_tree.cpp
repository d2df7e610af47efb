/* The in-memory tree of a package: sections, options, list values. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "uci_internal.h"
#include "wiped_text.h"

void list_init(uci_list *l)
{
	l->next = l;
	l->prev = l;
}

void list_add_tail(uci_list *head, uci_list *n)
{
	n->prev = head->prev;
	n->next = head;
	head->prev->next = n;
	head->prev = n;
}

void list_del(uci_list *n)
{
	n->prev->next = n->next;
	n->next->prev = n->prev;
	list_init(n);
}

/* Out of memory surfaces as std::bad_alloc, which every exported entry
 * point turns into UCI_ERR_MEM.  Each call below takes what it needs
 * before it links anything in, so one that throws leaves the tree as it was
 * and holds nothing.  A commit only ever writes the file it read plus whole
 * recorded changes, so a half-done operation cannot reach disk. */
static char *xstrdup(const char *s)
{
	char *d = strdup(s);
	if (!d)
		throw std::bad_alloc();
	return d;
}

uci_package *package_new(uci_context *ctx, const char *name, const char *path)
{
	auto *p = static_cast<uci_package *>(calloc(1, sizeof(uci_package)));
	char *n = strdup(name), *pa = strdup(path);
	auto *state = p && n && pa ? new (std::nothrow) uci_package_state : nullptr;
	if (!state) {
		free(p);
		free(n);
		free(pa);
		throw std::bad_alloc();
	}
	list_init(&p->e.list);
	p->e.type = UCI_TYPE_PACKAGE;
	p->e.name = n;
	list_init(&p->sections);
	p->ctx = ctx;
	p->path = pa;
	p->state = state;
	return p;
}

/* Values may be keys: zeroed before they go back to the allocator.  A list
 * item's value lives in its own block, right after the element. */
static void list_item_free(uci_element *item)
{
	wipe_cstr(item->name);
	free(item);
}

/* Empties a list option's values. */
static void list_items_free(uci_option *o)
{
	while (o->v.list.next != &o->v.list) {
		uci_element *item = uci_list_to_element(o->v.list.next);
		list_del(&item->list);
		list_item_free(item);
	}
}

/* An option's block holds its name and, until the option is set again, its
 * first value right after the name: one allocation for most options. */
static bool value_inline(const uci_option *o)
{
	return o->v.string == o->e.name + strlen(o->e.name) + 1;
}

/* Drops a string option's value, zeroed first: values may be keys. */
static void value_free(uci_option *o)
{
	wipe_cstr(o->v.string);
	if (!value_inline(o))
		free(o->v.string);
}

static void option_free(uci_option *o)
{
	if (o->type == UCI_TYPE_LIST)
		list_items_free(o);
	else
		value_free(o);
	free(o);
}

static void section_release(uci_section *s)
{
	while (s->options.next != &s->options) {
		auto *o = uci_to_option(s->options.next);
		list_del(&o->e.list);
		option_free(o);
	}
	free(s->e.name);
	free(s->type);
	delete reinterpret_cast<sec_rec *>(s);
}

void package_clear(uci_package *p)
{
	while (p->sections.next != &p->sections) {
		auto *s = uci_to_section(p->sections.next);
		list_del(&s->e.list);
		section_release(s);
	}
	p->state->by_name.clear();
	p->state->by_type.clear();
}

void package_free(uci_package *p)
{
	if (!p)
		return;
	package_clear(p);
	clear_log(*p->state);
	delete p->state;
	free(p->path);
	free(p->e.name);
	free(p);
}

void package_adopt(uci_package *dst, uci_package *src) noexcept
{
	package_clear(dst);
	if (src->sections.next != &src->sections) {
		dst->sections.next = src->sections.next;
		dst->sections.prev = src->sections.prev;
		dst->sections.next->prev = &dst->sections;
		dst->sections.prev->next = &dst->sections;
		list_init(&src->sections);
	}
	for (uci_list *l = dst->sections.next; l != &dst->sections; l = l->next)
		uci_to_section(l)->package = dst;
	dst->state->by_name.swap(src->state->by_name);
	dst->state->by_type.swap(src->state->by_type);
	dst->state->loaded.swap(src->state->loaded);
	dst->state->next_serial = src->state->next_serial;
	package_free(src);
}

/* Anonymous sections still need a name for lookups within the context;
 * a generated one that no real section uses. */
static std::string anon_name(uci_context *ctx, uci_package *p)
{
	char buf[16];
	do {
		snprintf(buf, sizeof(buf), "cfg%06x", ++ctx->state->anon_seq & 0xffffffu);
	} while (p->state->by_name.count(buf));
	return buf;
}

/* A generated name in the way of a real one moves aside.  The new name is
 * entered before the old one is dropped, so running out of memory leaves
 * the section under its old name. */
static void move_generated_name(uci_context *ctx, uci_package *p, const char *name)
{
	auto &names = p->state->by_name;
	auto it = names.find(name);
	if (it == names.end() || !it->second->anonymous)
		return;
	uci_section *other = it->second;
	std::string fresh = anon_name(ctx, p);
	char *copy = xstrdup(fresh.c_str());
	try {
		names.emplace(fresh, other);
	} catch (...) {
		free(copy);
		throw;
	}
	names.erase(names.find(name));
	free(other->e.name);
	other->e.name = copy;
}

sec_rec *section_new(uci_context *ctx, uci_package *p, const char *type, const char *name)
{
	auto *r = new sec_rec();
	uci_section *s = &r->s;
	list_init(&s->e.list);
	s->e.type = UCI_TYPE_SECTION;
	list_init(&s->options);
	s->package = p;
	std::vector<uci_section *> *of_type;
	try {
		s->type = xstrdup(type);
		std::string own = name ? std::string(name) : anon_name(ctx, p);
		s->e.name = xstrdup(own.c_str());
		of_type = &p->state->by_type[type];
		/* room for one more, growing geometrically as push_back would */
		if (of_type->size() == of_type->capacity())
			of_type->reserve(of_type->size() < 8 ? 8 : 2 * of_type->size());
		if (name)
			move_generated_name(ctx, p, name);
		p->state->by_name.emplace(std::move(own), s);
	} catch (...) {
		section_release(s);
		throw;
	}
	/* nothing below can fail */
	if (name) {
		r->ref.kind = REF_NAMED;
	} else {
		s->anonymous = true;
		r->ref.kind = REF_NEW;
		r->ref.index = p->state->next_serial++;
	}
	of_type->push_back(s);
	list_add_tail(&p->sections, &s->e.list);
	return r;
}

/* Sections usually go from the end (deleting @type[n-1] down to @type[0]),
 * so the search starts there. */
static void type_index_remove(uci_package *p, uci_section *s)
{
	auto it = p->state->by_type.find(s->type);
	if (it == p->state->by_type.end())
		return;
	auto &v = it->second;
	for (size_t i = v.size(); i-- > 0;) {
		if (v[i] == s) {
			v.erase(v.begin() + (long)i);
			break;
		}
	}
	if (v.empty())
		p->state->by_type.erase(it);
}

void section_free(uci_package *p, uci_section *s)
{
	type_index_remove(p, s);
	auto it = p->state->by_name.find(s->e.name);
	if (it != p->state->by_name.end())
		p->state->by_name.erase(it);
	list_del(&s->e.list);
	section_release(s);
}

/* A retyped section joins its new type at its place in file order, which is
 * not necessarily the end: that one list is rebuilt. */
void section_set_type(uci_package *p, uci_section *s, const char *type)
{
	if (!strcmp(s->type, type))
		return;
	char *copy = xstrdup(type);
	std::vector<uci_section *> *of_type;
	std::vector<uci_section *> rebuilt;
	try {
		of_type = &p->state->by_type[type];
		rebuilt.reserve(of_type->size() + 1);
	} catch (...) {
		free(copy);
		throw;
	}
	for (uci_list *l = p->sections.next; l != &p->sections; l = l->next) {
		auto *other = uci_to_section(l);
		if (other == s || !strcmp(other->type, type))
			rebuilt.push_back(other);
	}
	type_index_remove(p, s);
	of_type->swap(rebuilt);
	free(s->type);
	s->type = copy;
}

uci_section *section_named(uci_package *p, const char *name)
{
	auto it = p->state->by_name.find(name);
	return it == p->state->by_name.end() ? nullptr : it->second;
}

size_t section_count(uci_package *p, const char *type)
{
	auto it = p->state->by_type.find(type);
	return it == p->state->by_type.end() ? 0 : it->second.size();
}

/* The index-th section of a type, negative counting from the end. */
uci_section *section_at(uci_package *p, const char *type, long index)
{
	auto it = p->state->by_type.find(type);
	if (it == p->state->by_type.end())
		return nullptr;
	long n = (long)it->second.size();
	if (index < 0)
		index += n;
	if (index < 0 || index >= n)
		return nullptr;
	return it->second[(size_t)index];
}

long section_index(uci_section *s)
{
	auto it = s->package->state->by_type.find(s->type);
	if (it == s->package->state->by_type.end())
		return -1;
	const auto &v = it->second;
	for (size_t i = 0; i < v.size(); i++)
		if (v[i] == s)
			return (long)i;
	return -1;
}

uci_element *element_named(uci_list *list, const char *name)
{
	uci_element *e;
	uci_foreach_element(list, e)
		if (e->name && !strcmp(e->name, name))
			return e;
	return nullptr;
}

uci_option *option_find(uci_section *s, const char *name)
{
	return uci_to_option(element_named(&s->options, name));
}

/* A new option holding value (a string option) or nothing yet (a list),
 * not yet in a section. */
static uci_option *option_new(uci_section *s, const char *name, uci_option_type type, const char *value)
{
	/* one block for the option, its name (which never changes) and its
	 * first value */
	size_t len = strlen(name) + 1;
	size_t value_len = type == UCI_TYPE_STRING ? strlen(value) + 1 : 0;
	auto *o = static_cast<uci_option *>(calloc(1, sizeof(uci_option) + len + value_len));
	if (!o)
		throw std::bad_alloc();
	char *n = reinterpret_cast<char *>(o + 1);
	memcpy(n, name, len);
	list_init(&o->e.list);
	o->e.type = UCI_TYPE_OPTION;
	o->e.name = n;
	o->section = s;
	o->type = type;
	if (type == UCI_TYPE_LIST) {
		list_init(&o->v.list);
	} else {
		o->v.string = n + len;
		memcpy(o->v.string, value, value_len);
	}
	return o;
}

static uci_element *list_item_new(const char *value)
{
	size_t len = strlen(value) + 1;
	auto *item = static_cast<uci_element *>(calloc(1, sizeof(uci_element) + len));
	if (!item)
		throw std::bad_alloc();
	char *v = reinterpret_cast<char *>(item + 1);
	memcpy(v, value, len);
	list_init(&item->list);
	item->type = UCI_TYPE_OPTION;
	item->name = v;
	return item;
}

/* Setting replaces whatever the option held, a list included, in place so
 * that the option keeps its position in the section. */
uci_option *option_set(uci_section *s, const char *name, const char *value)
{
	uci_option *o = option_find(s, name);
	if (!o) {
		o = option_new(s, name, UCI_TYPE_STRING, value);
		list_add_tail(&s->options, &o->e.list);
		return o;
	}
	char *copy = xstrdup(value);
	if (o->type == UCI_TYPE_LIST) {
		list_items_free(o);
		o->type = UCI_TYPE_STRING;
	} else {
		value_free(o);
	}
	o->v.string = copy;
	return o;
}

/* Appending to a single value turns it into a list that starts with it. */
uci_option *option_add_list(uci_section *s, const char *name, const char *value)
{
	uci_element *added = list_item_new(value);
	uci_option *o = option_find(s, name);
	try {
		if (!o) {
			o = option_new(s, name, UCI_TYPE_LIST, nullptr);
			list_add_tail(&s->options, &o->e.list);
		} else if (o->type == UCI_TYPE_STRING) {
			uci_element *first = list_item_new(o->v.string);
			value_free(o);
			o->type = UCI_TYPE_LIST;
			list_init(&o->v.list);
			list_add_tail(&o->v.list, &first->list);
		}
	} catch (...) {
		list_item_free(added);
		throw;
	}
	list_add_tail(&o->v.list, &added->list);
	return o;
}

bool option_delete(uci_section *s, const char *name)
{
	uci_option *o = option_find(s, name);
	if (!o)
		return false;
	list_del(&o->e.list);
	option_free(o);
	return true;
}

/* FNV-1a over the options, with separators that no name or value holds in
 * that position, so different contents give different inputs. */
static uint64_t hash_bytes(uint64_t h, const char *s, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		h ^= (unsigned char)s[i];
		h *= 0x100000001b3ull;
	}
	return h;
}

static uint64_t section_hash(uci_section *s)
{
	uint64_t h = 0xcbf29ce484222325ull;
	for (uci_list *l = s->options.next; l != &s->options; l = l->next) {
		auto *o = uci_to_option(l);
		h = hash_bytes(h, o->type == UCI_TYPE_LIST ? "l" : "o", 1);
		h = hash_bytes(h, o->e.name, strlen(o->e.name) + 1);
		if (o->type == UCI_TYPE_STRING) {
			h = hash_bytes(h, o->v.string, strlen(o->v.string) + 1);
			continue;
		}
		uci_element *item;
		uci_foreach_element(&o->v.list, item)
		{
			h = hash_bytes(h, "+", 1);
			h = hash_bytes(h, item->name, strlen(item->name) + 1);
		}
	}
	return h;
}

std::string loaded_key(const std::string &type, uint64_t hash, unsigned index)
{
	std::string key = type;
	key.push_back('\0');
	key.append(reinterpret_cast<const char *>(&hash), sizeof(hash));
	key.append(reinterpret_cast<const char *>(&index), sizeof(index));
	return key;
}

ref_plan package_plan_refs(uci_package *p)
{
	ref_plan plan;
	std::unordered_map<std::string, unsigned> seen;
	for (uci_list *l = p->sections.next; l != &p->sections; l = l->next) {
		uci_section *s = uci_to_section(l);
		loaded_type &lt = plan.loaded[s->type];
		unsigned position = (unsigned)lt.count++;
		sec_ref ref;
		if (s->anonymous) {
			ref.kind = REF_LOADED;
			ref.type = s->type;
			ref.hash = section_hash(s);
			ref.index = seen[loaded_key(ref.type, ref.hash, 0)]++;
			ref.position = position;
			lt.hashes.insert(ref.hash);
		}
		plan.refs.push_back(std::move(ref));
	}
	return plan;
}

void package_give_refs(uci_package *p, ref_plan &plan) noexcept
{
	size_t i = 0;
	for (uci_list *l = p->sections.next; l != &p->sections; l = l->next)
		rec_of(uci_to_section(l))->ref = std::move(plan.refs[i++]);
	p->state->loaded.swap(plan.loaded);
	p->state->next_serial = 0;
}

void package_number_refs(uci_package *p)
{
	ref_plan plan = package_plan_refs(p);
	package_give_refs(p, plan);
}

/* A section named anew keeps its place; an anonymous one becomes a named
 * one, as the router's library makes it. */
void section_rename(uci_context *ctx, uci_package *p, uci_section *s, const char *name)
{
	char *copy = xstrdup(name);
	try {
		move_generated_name(ctx, p, name);
		p->state->by_name.emplace(name, s);
	} catch (...) {
		free(copy);
		throw;
	}
	auto it = p->state->by_name.find(s->e.name);
	if (it != p->state->by_name.end() && it->second == s && strcmp(s->e.name, name))
		p->state->by_name.erase(it);
	free(s->e.name);
	s->e.name = copy;
	s->anonymous = false;
	rec_of(s)->ref = sec_ref();
}

/* Moves s to place pos among all the package's sections (past the end: the
 * end), and its type's list follows file order again. */
void section_move(uci_package *p, uci_section *s, size_t pos)
{
	std::vector<uci_section *> rebuilt;
	rebuilt.reserve(section_count(p, s->type));
	list_del(&s->e.list);
	uci_list *before = p->sections.next;
	for (size_t i = 0; i < pos && before != &p->sections; i++)
		before = before->next;
	/* in before its successor: list_add_tail onto an element's node puts
	 * the new one just ahead of it */
	list_add_tail(before, &s->e.list);
	for (uci_list *l = p->sections.next; l != &p->sections; l = l->next)
		if (!strcmp(uci_to_section(l)->type, s->type))
			rebuilt.push_back(uci_to_section(l));
	p->state->by_type[s->type].swap(rebuilt);
}

/* Every entry of the list equal to value goes; a string option equal to
 * it goes whole.  Whether anything went. */
bool option_del_list(uci_section *s, const char *name, const char *value)
{
	uci_option *o = option_find(s, name);
	if (!o)
		return false;
	if (o->type == UCI_TYPE_STRING) {
		if (strcmp(o->v.string, value))
			return false;
		return option_delete(s, name);
	}
	bool any = false;
	for (uci_list *l = o->v.list.next; l != &o->v.list;) {
		uci_element *item = uci_list_to_element(l);
		l = l->next;
		if (!strcmp(item->name, value)) {
			list_del(&item->list);
			list_item_free(item);
			any = true;
		}
	}
	return any;
}

/* The name lives in the option's own block, so a renamed option is a new
 * one in the old one's place, taking its values over. */
void option_rename(uci_section *s, uci_option *o, const char *name)
{
	uci_option *renamed = option_new(s, name, o->type, o->type == UCI_TYPE_STRING ? o->v.string : nullptr);
	if (o->type == UCI_TYPE_LIST && o->v.list.next != &o->v.list) {
		renamed->v.list.next = o->v.list.next;
		renamed->v.list.prev = o->v.list.prev;
		renamed->v.list.next->prev = &renamed->v.list;
		renamed->v.list.prev->next = &renamed->v.list;
		list_init(&o->v.list);
	}
	list_add_tail(&o->e.list, &renamed->e.list);
	list_del(&o->e.list);
	option_free(o);
}
