/* The context, loading, path lookup and the changing calls of libuci. */
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"
#include "uci_call.h"

/* What the module takes of the router's records, and ours must keep. */
static_assert(offsetof(uci_context, root) == 0, "the list of packages comes first");
static_assert(offsetof(uci_package, e) == 0, "a package begins with its element");

namespace {

constexpr const char default_confdir[] = "/etc/config";
constexpr const char default_savedir[] = "/tmp/.uci";

struct err_text {
	int code;
	const char *text;
};

// Fallback wording, used by uci_last_error when a call left a code but no message of its own, as
// uci_unload and uci_lookup_next do.
constexpr err_text err_texts[] = {
	{ UCI_OK, "success" },
	{ UCI_ERR_MEM, "out of memory" },
	{ UCI_ERR_INVAL, "invalid argument" },
	{ UCI_ERR_NOTFOUND, "entry not found" },
	{ UCI_ERR_IO, "input/output error" },
	{ UCI_ERR_PARSE, "parse error" },
	{ UCI_ERR_DUPLICATE, "duplicate entry" },
	{ UCI_ERR_UNKNOWN, "unknown error" },
	{ UCI_ERR_NOT_DURABLE, "written, not yet durable" },
};

// Compares addresses only and reads nothing through p, so membership is settled before the caller
// relies on what p holds.
bool in_root(uci_context *ctx, uci_package *p)
{
	for (uci_list *l = ctx->root.next; l != &ctx->root; l = l->next)
		if (l == &p->e.list)
			return true;
	return false;
}

uci_package *find_loaded(uci_context *ctx, const char *name)
{
	return uci_to_package(element_named(&ctx->root, name));
}

// Closes on every way out of read_file, including a std::bad_alloc thrown while the text grows.
struct fd_closer {
	int fd;
	~fd_closer() { close(fd); }
};

bool same_stat(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
	       a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

/* Reads the whole file under a shared flock on it, as the router's library
 * reads a package, waiting as long as a commit holds it; a file renamed
 * over while we waited is opened again.  0 or an errno value.  known tells
 * whether nobody wrote it while it was read, and st is then what it was. */
int read_file(const char *path, std::string &text, struct stat &st, bool &known)
{
	for (;;) {
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return errno;
		fd_closer closer = { fd };
		struct stat before;
		bool current = false;
		if (int err = lock_current(fd, path, LOCK_SH, before, current))
			return err;
		if (!current)
			continue;
		int err = fd_read_rest(fd, text);
		if (err)
			return err;
		known = fstat(fd, &st) == 0 && same_stat(before, st);
		return 0;
	}
}

int load_package(uci_context *ctx, const char *name, uci_package **pkg)
{
	if (!valid_package_name(name))
		return set_error(ctx, UCI_ERR_INVAL, std::string("invalid package name '") + name + "'");
	if (uci_package *p = find_loaded(ctx, name)) {
		*pkg = p;
		return UCI_OK;
	}
	std::string path = std::string(ctx->confdir) + "/" + name;
	std::string text;
	struct stat st;
	bool known = false;
	int err = read_file(path.c_str(), text, st, known);
	if (err)
		wipe_text(text);
	if (err == ENOENT)
		return set_error(ctx, UCI_ERR_NOTFOUND, "no package '" + std::string(name) + "' (" + path + " does not exist)");
	if (err)
		return set_error(ctx, UCI_ERR_IO, path + ": " + strerror(err));
	package_ptr p(package_new(ctx, name, path.c_str()));
	int rc = parse_package(ctx, p.get(), text);
	wipe_text(text);
	if (rc != UCI_OK)
		return rc;
	p->state->file_known = known;
	p->state->file_st = st;
	list_add_tail(&ctx->root, &p->e.list);
	*pkg = p.release();
	return UCI_OK;
}

/* Splits "pkg[.section[.option]][=value]" in place. */
bool split_path(char *str, uci_ptr *ptr)
{
	char *eq = strchr(str, '=');
	if (eq) {
		*eq = '\0';
		ptr->value = eq + 1;
	}
	ptr->package = str;
	char *dot = strchr(str, '.');
	if (!dot)
		return true;
	*dot = '\0';
	ptr->section = dot + 1;
	dot = strchr(dot + 1, '.');
	if (!dot)
		return true;
	*dot = '\0';
	ptr->option = dot + 1;
	// A third dot, as in "a.b.c.d", makes the path invalid.
	return strchr(ptr->option, '.') == nullptr;
}

// Splits str in place and leaves ptr's strings pointing into it, so str must outlive the use of
// ptr. The syntax is checked before the package is loaded. A missing section or option is not an
// error: the call returns UCI_OK without UCI_LOOKUP_COMPLETE, and ptr->last is the deepest element
// found. For "network.lan.mtu" with no mtu set, that is the section lan, and ptr->o is null.
int lookup_ptr(uci_context *ctx, uci_ptr *ptr, char *str, bool extended)
{
	memset(ptr, 0, sizeof(*ptr));
	// Copied now because split_path writes terminators into str, and the error message needs the
	// path as given.
	std::string whole = str;
	auto invalid = [&]() {
		return set_error(ctx, UCI_ERR_INVAL, "invalid path '" + whole + "'");
	};
	if (!split_path(str, ptr))
		return invalid();
	if (ptr->option && !valid_name(ptr->option))
		return invalid();
	std::string type;
	long index = 0;
	bool ext = ptr->section && ptr->section[0] == '@';
	if (ext && (!extended || !parse_extended(ptr->section, type, index)))
		return invalid();
	if (ptr->section && !ext && !valid_name(ptr->section))
		return invalid();
	// "network=x" is refused: a package cannot take a value.
	if (!ptr->section && ptr->value)
		return invalid();
	int rc = load_package(ctx, ptr->package, &ptr->p);
	if (rc != UCI_OK)
		return rc;
	ptr->flags = UCI_LOOKUP_DONE;
	ptr->target = ptr->option ? UCI_TYPE_OPTION : ptr->section ? UCI_TYPE_SECTION : UCI_TYPE_PACKAGE;
	ptr->last = &ptr->p->e;
	if (!ptr->section) {
		ptr->flags |= UCI_LOOKUP_COMPLETE;
		return UCI_OK;
	}
	if (ext) {
		ptr->flags |= UCI_LOOKUP_EXTENDED;
		// If "@rule[5]" matches nothing, the section name becomes null too. UCI_LOOKUP_EXTENDED is
		// then the only sign that a section was asked for, and delete_ptr depends on it.
		ptr->s = section_at(ptr->p, type.c_str(), index);
		/* the section's own name from here on; none when it is absent */
		ptr->section = ptr->s ? ptr->s->e.name : nullptr;
	} else {
		ptr->s = section_named(ptr->p, ptr->section);
	}
	if (!ptr->s)
		return UCI_OK;
	ptr->last = &ptr->s->e;
	if (ptr->option) {
		ptr->o = option_find(ptr->s, ptr->option);
		if (!ptr->o)
			return UCI_OK;
		ptr->last = &ptr->o->e;
	}
	ptr->flags |= UCI_LOOKUP_COMPLETE;
	return UCI_OK;
}

/* The package and section a changing call works on.  ptr->s, when given,
 * must belong to the package; ptr->p may be left out when ptr->s is given.
 * A section that does not exist leaves *s NULL. */
int ptr_target(uci_context *ctx, uci_ptr *ptr, uci_package **p, uci_section **s)
{
	*p = ptr->p ? ptr->p : ptr->s ? ptr->s->package : nullptr;
	if (!*p && ptr->package) {
		int rc = load_package(ctx, ptr->package, p);
		if (rc != UCI_OK)
			return rc;
		ptr->p = *p;
	}
	// Refuses a package of another context, and one that is not in this context's list.
	if (!*p || (*p)->ctx != ctx || !in_root(ctx, *p))
		return set_error(ctx, UCI_ERR_INVAL, "no package of this context given");
	*s = ptr->s;
	if (*s) {
		// Looking the section up by its own name must lead back to the same object; another
		// section of the same name is not enough.
		if ((*s)->package != *p || section_named(*p, (*s)->e.name) != *s)
			return set_error(ctx, UCI_ERR_INVAL, "section is not in the package");
		return UCI_OK;
	}
	if (ptr->section)
		*s = section_named(*p, ptr->section);
	return UCI_OK;
}

int not_found(uci_context *ctx, uci_ptr *ptr)
{
	std::string what = ptr->p ? ptr->p->e.name : "";
	if (ptr->section)
		what += std::string(".") + ptr->section;
	return set_error(ctx, UCI_ERR_NOTFOUND, "section not found" + (what.empty() ? "" : ": " + what));
}

// Deleting something that is already absent succeeds and logs nothing.
int delete_ptr(uci_context *ctx, uci_ptr *ptr)
{
	uci_package *p;
	uci_section *s;
	int rc = ptr_target(ctx, ptr, &p, &s);
	if (rc != UCI_OK)
		return rc;
	const char *option = ptr->option ? ptr->option : ptr->o ? ptr->o->e.name : nullptr;
	// Without the flag test, deleting "@rule[9]" when there is no such section would be mistaken
	// for deleting the package.
	if (!option && !s && !ptr->section && !(ptr->flags & UCI_LOOKUP_EXTENDED))
		return set_error(ctx, UCI_ERR_INVAL, "a whole package cannot be deleted");
	if (!s)
		return UCI_OK;
	if (option) {
		// option may point at the name inside the very element that option_delete removes, and
		// record still needs it afterwards.
		std::string name = option;
		if (option_delete(s, name.c_str()))
			record(p, OP_OPTION_DEL, s, name.c_str(), nullptr);
		ptr->o = nullptr;
		ptr->last = &s->e;
		return UCI_OK;
	}
	// Logged before the section is freed, since record reads the section's identity and name.
	record(p, OP_SECTION_DEL, s, nullptr, nullptr);
	section_free(p, s);
	ptr->s = nullptr;
	ptr->o = nullptr;
	// After an extended lookup this points at the name of the section just freed.
	ptr->section = nullptr;
	ptr->last = &p->e;
	return UCI_OK;
}

// Retypes an existing section or creates a named one; ptr->value is the type.
int set_section(uci_context *ctx, uci_ptr *ptr, uci_package *p, uci_section *s)
{
	if (!valid_type(ptr->value))
		return set_error(ctx, UCI_ERR_INVAL, std::string("invalid section type '") + ptr->value + "'");
	if (s) {
		section_set_type(p, s, ptr->value);
	} else {
		// There is no name to create under, as after an extended lookup that found nothing.
		if (!ptr->section)
			return not_found(ctx, ptr);
		if (!valid_name(ptr->section))
			return set_error(ctx, UCI_ERR_INVAL, std::string("invalid section name '") + ptr->section + "'");
		s = &section_new(ctx, p, ptr->value, ptr->section)->s;
	}
	record(p, OP_SECTION_SET, s, nullptr, ptr->value);
	ptr->s = s;
	ptr->o = nullptr;
	ptr->last = &s->e;
	return UCI_OK;
}

int set_value(uci_context *ctx, uci_ptr *ptr, bool list)
{
	uci_package *p;
	uci_section *s;
	int rc = ptr_target(ctx, ptr, &p, &s);
	if (rc != UCI_OK)
		return rc;
	if (!ptr->value)
		return set_error(ctx, UCI_ERR_INVAL, "no value given");
	/* Setting to the empty text removes what the path names, and does
	 * nothing when it is absent; an empty list entry is an entry. */
	if (!list && !*ptr->value)
		return s ? delete_ptr(ctx, ptr) : UCI_OK;
	if (!ptr->option) {
		if (list)
			return set_error(ctx, UCI_ERR_INVAL, "a list needs an option name");
		return set_section(ctx, ptr, p, s);
	}
	if (!valid_name(ptr->option))
		return set_error(ctx, UCI_ERR_INVAL, std::string("invalid option name '") + ptr->option + "'");
	if (!s)
		return not_found(ctx, ptr);
	uci_option *o = list ? option_add_list(s, ptr->option, ptr->value) : option_set(s, ptr->option, ptr->value);
	record(p, list ? OP_LIST_ADD : OP_OPTION_SET, s, ptr->option, ptr->value);
	ptr->s = s;
	ptr->o = o;
	ptr->last = &o->e;
	return UCI_OK;
}

/* The calls that change the entry a pointer names refuse a missing one. */
template <class F> int change_at_ptr(uci_context *ctx, uci_ptr *ptr, F &&change)
{
	return context_call(ctx, [&]() -> int {
		if (!ptr)
			return set_error(ctx, UCI_ERR_INVAL, "no pointer given");
		return change();
	});
}

} // namespace

/* "@type[i]" or "@type[-i]"; false for anything else. */
bool parse_extended(const char *sec, std::string &type, long &index)
{
	if (sec[0] != '@')
		return false;
	const char *open = strchr(sec, '[');
	if (!open)
		return false;
	// For "@rule[-1]" this takes "rule", the text between '@' and '['; index becomes -1 below.
	type.assign(sec + 1, (size_t)(open - sec - 1));
	if (!valid_type(type.c_str()))
		return false;
	const char *digits = open + 1;
	if (*digits == '-')
		digits++;
	// strtol would also take leading blanks or a plus sign, so "[ 1]" and "[+1]" are refused here.
	if (*digits < '0' || *digits > '9')
		return false;
	// strtol reports an out-of-range number through errno but does not reset it on success, so an
	// old value would look like a failure.
	errno = 0;
	char *end = nullptr;
	index = strtol(open + 1, &end, 10);
	return errno == 0 && end[0] == ']' && end[1] == '\0';
}

UCI_EXPORT struct uci_context *uci_alloc_context(void)
{
	uci_context *ctx = static_cast<uci_context *>(calloc(1, sizeof(uci_context)));
	if (!ctx)
		return nullptr;
	list_init(&ctx->root);
	const char *dir = getenv("UCI_CONFIG_DIR");
	ctx->confdir = strdup(dir && *dir ? dir : default_confdir);
	/* as with the router's library, only the caller names another save
	 * directory (uci_set_savedir): a setting in the environment would
	 * let a daemon and the uci tool each see pending changes of their own */
	ctx->savedir = strdup(default_savedir);
	try {
		ctx->state = new uci_context_state;
	} catch (...) {
		ctx->state = nullptr;
	}
	if (!ctx->confdir || !ctx->savedir || !ctx->state) {
		free(ctx->confdir);
		free(ctx->savedir);
		delete ctx->state;
		free(ctx);
		return nullptr;
	}
	return ctx;
}

UCI_EXPORT void uci_free_context(struct uci_context *ctx)
{
	if (!ctx)
		return;
	while (ctx->root.next != &ctx->root) {
		auto *p = uci_to_package(ctx->root.next);
		list_del(&p->e.list);
		package_free(p);
	}
	free(ctx->confdir);
	free(ctx->savedir);
	delete ctx->state;
	free(ctx);
}

namespace {

/* Puts a copy of dir into *slot, one of the context's directories. */
int set_directory(struct uci_context *ctx, char **slot, const char *dir, const char *empty_text)
{
	return context_call(ctx, [&]() -> int {
		if (!dir || !*dir)
			return set_error(ctx, UCI_ERR_INVAL, empty_text);
		char *copy = strdup(dir);
		if (!copy)
			return set_error(ctx, UCI_ERR_MEM, "out of memory");
		free(*slot);
		*slot = copy;
		return UCI_OK;
	});
}

} // namespace

UCI_EXPORT int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
	return set_directory(ctx, ctx ? &ctx->confdir : nullptr, dir, "empty configuration directory");
}

UCI_EXPORT int uci_set_savedir(struct uci_context *ctx, const char *dir)
{
	return set_directory(ctx, ctx ? &ctx->savedir : nullptr, dir, "empty save directory");
}

UCI_EXPORT int uci_load(struct uci_context *ctx, const char *name, struct uci_package **pkg)
{
	return context_call(ctx, [&]() -> int {
		if (!name || !pkg)
			return set_error(ctx, UCI_ERR_INVAL, "no package name given");
		return load_package(ctx, name, pkg);
	});
}

UCI_EXPORT int uci_unload(struct uci_context *ctx, struct uci_package *p)
{
	return context_call(ctx, [&]() -> int {
		if (!p || !in_root(ctx, p))
			return ctx->err = UCI_ERR_INVAL;
		// Uncommitted changes are lost here, as their log belongs to the package; pointers into it
		// must not be used again.
		list_del(&p->e.list);
		package_free(p);
		return UCI_OK;
	});
}

UCI_EXPORT int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended)
{
	return context_call(ctx, [&]() -> int {
		if (!ptr || !str)
			return set_error(ctx, UCI_ERR_INVAL, "no path given");
		return lookup_ptr(ctx, ptr, str, extended);
	});
}

UCI_EXPORT int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
			       const char *name)
{
	return context_call(ctx, [&]() -> int {
		if (!e || !list || !name)
			return ctx->err = UCI_ERR_INVAL;
		*e = element_named(list, name);
		return *e ? UCI_OK : (ctx->err = UCI_ERR_NOTFOUND);
	});
}

UCI_EXPORT int uci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
			       struct uci_section **res)
{
	return context_call(ctx, [&]() -> int {
		// Cleared first, so that the caller sees null after any failure below.
		if (res)
			*res = nullptr;
		if (!p || p->ctx != ctx || !in_root(ctx, p))
			return set_error(ctx, UCI_ERR_INVAL, "no package of this context given");
		if (!type || !valid_type(type))
			return set_error(ctx, UCI_ERR_INVAL, "invalid section type");
		// The null name makes the section anonymous. The record that follows carries its type, and
		// replay uses the section's reference to attach later changes to it.
		uci_section *s = &section_new(ctx, p, type, nullptr)->s;
		record(p, OP_SECTION_ADD, s, nullptr, type);
		if (res)
			*res = s;
		return UCI_OK;
	});
}

UCI_EXPORT int uci_set(struct uci_context *ctx, struct uci_ptr *ptr)
{
	return change_at_ptr(ctx, ptr, [&] { return set_value(ctx, ptr, false); });
}

UCI_EXPORT int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr)
{
	return change_at_ptr(ctx, ptr, [&] { return set_value(ctx, ptr, true); });
}

UCI_EXPORT int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr)
{
	return change_at_ptr(ctx, ptr, [&] { return delete_ptr(ctx, ptr); });
}

UCI_EXPORT int uci_section_count(struct uci_package *p, const char *type)
{
	// Takes no context, so a null argument counts as zero and leaves no error behind.
	if (!p || !type)
		return 0;
	return (int)section_count(p, type);
}

UCI_EXPORT int uci_section_index(struct uci_section *s)
{
	if (!s || !s->package)
		return -1;
	return (int)section_index(s);
}

UCI_EXPORT const char *uci_last_error(struct uci_context *ctx)
{
	if (!ctx)
		return "no context";
	// The text belongs to the context, and the next call on it may clear or replace it; callers
	// that keep it must copy it.
	if (ctx->state && !ctx->state->errmsg.empty())
		return ctx->state->errmsg.c_str();
	for (const err_text &t : err_texts)
		if (t.code == ctx->err)
			return t.text;
	return "unknown error";
}

UCI_EXPORT void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix)
{
	const char *text = uci_last_error(ctx);
	if (!dest) {
		/* libuci's uci_perror: the same line on standard error */
		fprintf(stderr, "%s%s%s\n", prefix ? prefix : "", prefix ? ": " : "", text);
		return;
	}
	*dest = nullptr;
	if (prefix && asprintf(dest, "%s: %s", prefix, text) < 0)
		*dest = nullptr;
	else if (!prefix)
		*dest = strdup(text);
}
