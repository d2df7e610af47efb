/* Insides of libuci, shared by its sources only. */
#ifndef ROUTER_UCI_INTERNAL_H
#define ROUTER_UCI_INTERNAL_H

#include <cstdint>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "uci_store.h"
#include "uci_syntax.h"

/* Maps keyed by name that are searched with a plain char pointer without
 * building a std::string first: lookups and removals never allocate, so
 * they cannot fail halfway through a change. */
struct name_hash {
	using is_transparent = void;
	size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class T> using name_map = std::unordered_map<std::string, T, name_hash, std::equal_to<>>;

/* Everything is hidden by default; uci.map is the second fence. */
#define UCI_EXPORT extern "C" __attribute__((visibility("default")))

/* How a change names its section so that it can be found again in the file
 * as it stands at commit time, after other contexts may have written it.
 * Anonymous sections have no name on disk, so a loaded one is known by its
 * type and contents when it was loaded (and which of several identical ones
 * it was): a section someone else removed meanwhile is then not found,
 * instead of a neighbour being hit by position.  Only a section whose
 * contents someone else changed is taken by its position, and only when
 * nothing else shows that sections moved (see replay). */
enum sec_ref_kind {
	REF_NAMED,  /* by its name */
	REF_LOADED, /* anonymous and loaded: ref_type, ref_hash, ref_index-th such */
	REF_NEW,    /* anonymous, added by this context: ref_index is a serial */
};

struct sec_ref {
	sec_ref_kind kind = REF_NAMED;
	unsigned index = 0;
	uint64_t hash = 0;
	std::string type;      /* REF_LOADED only */
	unsigned position = 0; /* REF_LOADED: its @type[i] when loaded */
};

/* A section with its identity; the section comes first so that the two
 * pointers are interchangeable. */
struct sec_rec {
	struct uci_section s;
	sec_ref ref;
};

static inline sec_rec *rec_of(uci_section *s)
{
	return reinterpret_cast<sec_rec *>(s);
}

enum change_op {
	OP_SECTION_SET, /* create a named section or retype one: value is the type */
	OP_SECTION_ADD, /* add an anonymous section: value is the type */
	OP_SECTION_DEL,
	OP_OPTION_SET,
	OP_LIST_ADD,
	OP_OPTION_DEL,
};

/* A section this context added is no one else's to change, so it is not
 * logged option by option: its add names the section, and the commit
 * copies it whole as it then stands (its type and options), at the add's
 * place.  That keeps the log of a context that adds many sections to one
 * entry each instead of one per value. */
struct change {
	change_op op;
	sec_ref ref;
	std::string section; /* section name for REF_NAMED */
	std::string name;    /* option name */
	std::string value;
	uci_section *added = nullptr; /* OP_SECTION_ADD: the section; null once it is deleted again */
};

/* The sections of one type as they were loaded, for telling at commit time
 * whether they still stand where they stood. */
struct loaded_type {
	size_t count = 0;                     /* named ones included */
	std::unordered_set<uint64_t> hashes; /* of the anonymous ones */
};

struct uci_package_state {
	std::vector<change> log;
	name_map<loaded_type> loaded;
	/* names of all sections (anonymous ones under their generated names) */
	name_map<uci_section *> by_name;
	/* the sections of each type in file order, for @type[i] and counting;
	 * sections only ever join at the end, so appending keeps the order */
	name_map<std::vector<uci_section *>> by_type;
	unsigned next_serial = 0;
	/* the file as this context last read or wrote it: while it is still
	 * so at commit time, the context's own tree is what the replay would
	 * give, and is written as it stands */
	bool file_known = false;
	struct stat file_st = {};
};

struct uci_context_state {
	std::string errmsg;
	unsigned anon_seq = 0;
	/* some call ran out of memory: what the context holds may not be
	 * what its caller asked for, so it commits nothing any more */
	bool ran_out = false;
};

/* lists */
void list_init(uci_list *l);
void list_add_tail(uci_list *head, uci_list *n);
void list_del(uci_list *n);

/* The tree of one package, without recording anything.  A call that runs
 * out of memory throws std::bad_alloc and leaves the tree as it was; the
 * lookups and the freeing calls never throw. */
uci_package *package_new(uci_context *ctx, const char *name, const char *path);
void package_free(uci_package *p);
void package_clear(uci_package *p);
struct package_deleter {
	void operator()(uci_package *p) const { package_free(p); }
};
/* a package not yet handed to its context */
using package_ptr = std::unique_ptr<uci_package, package_deleter>;
/* moves src's sections and indexes into dst (whose own are dropped), frees src */
void package_adopt(uci_package *dst, uci_package *src) noexcept;
sec_rec *section_new(uci_context *ctx, uci_package *p, const char *type, const char *name);
void section_free(uci_package *p, uci_section *s);
void section_set_type(uci_package *p, uci_section *s, const char *type);
uci_section *section_named(uci_package *p, const char *name);
uci_section *section_at(uci_package *p, const char *type, long index);
long section_index(uci_section *s);
size_t section_count(uci_package *p, const char *type);
/* The first element of list named name (elements without a name are
 * passed over), or nullptr: a linear walk, for the short lists of loaded
 * packages and of a section's options. */
uci_element *element_named(uci_list *list, const char *name);
uci_option *option_find(uci_section *s, const char *name);
uci_option *option_set(uci_section *s, const char *name, const char *value);
uci_option *option_add_list(uci_section *s, const char *name, const char *value);
bool option_delete(uci_section *s, const char *name);
bool option_del_list(uci_section *s, const char *name, const char *value);
void option_rename(uci_section *s, uci_option *o, const char *name);
void section_rename(uci_context *ctx, uci_package *p, uci_section *s, const char *name);
void section_move(uci_package *p, uci_section *s, size_t pos);
/* gives every section the identity it has when freshly loaded */
void package_number_refs(uci_package *p);
/* The same in two steps: working the identities out (which may run out of
 * memory) before the file is written, and giving them (which cannot fail)
 * once it is. */
struct ref_plan {
	std::vector<sec_ref> refs; /* the sections' in file order */
	name_map<loaded_type> loaded;
};
ref_plan package_plan_refs(uci_package *p);
void package_give_refs(uci_package *p, ref_plan &plan) noexcept;
/* the key under which replay finds a loaded anonymous section */
std::string loaded_key(const std::string &type, uint64_t hash, unsigned index);

/* "@type[i]" or "@type[-i]" into its type and index; false for anything else */
bool parse_extended(const char *sec, std::string &type, long &index);

/* The pending changes of a package in the save directory, taken along by
 * a commit: locked (exclusively) and read when a commit begins, applied to
 * the file's package before the context's own changes, removed once the
 * file holds them (uci_delta.cpp). */
struct pending_take;
struct pending_take_deleter {
	void operator()(pending_take *t) const;
};
using pending_take_ptr = std::unique_ptr<pending_take, pending_take_deleter>;
pending_take_ptr pending_take_open(uci_context *ctx, const char *package);
bool pending_take_empty(const pending_take *t);
void pending_take_apply(uci_context *ctx, uci_package *fresh, const pending_take *t);
void pending_take_done(pending_take *t);

/* file text */
int parse_package(uci_context *ctx, uci_package *p, const std::string &text);
/* appends the file text of p to out, whose room is used first */
void format_package(uci_package *p, std::string &out);

/* recording */
/* drops the log, its values (keys among them) zeroed first */
void clear_log(uci_package_state &state);
void record(uci_package *p, change_op op, uci_section *s, const char *name, const char *value);
/* replays mine's log onto fresh, the package as it stands on disk */
void replay(uci_context *ctx, uci_package *fresh, const uci_package_state &mine);

#endif
