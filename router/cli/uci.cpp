/* uci: the configuration store from the shell.
 *
 *	uci [-c DIR] [-P SAVEDIR] show [PKG[.SECTION[.OPTION]]]
 *	                          get PATH
 *	                          set PATH=VALUE
 *	                          add_list PATH=VALUE
 *	                          del_list PATH=VALUE
 *	                          delete PATH[=VALUE]
 *	                          rename PATH=NAME
 *	                          reorder PKG.SECTION=PLACE
 *	                          commit [PKG]
 *	uci -h|--help|--version
 *
 * The changing commands leave the package file alone and record the
 * change in SAVEDIR (default /tmp/.uci) as the router's own tool does, one
 * change line each (delta_line.h), so that either tool takes along what
 * the other left; show and get see the stored configuration with those
 * changes applied; commit writes them.  So a script can run `uci set ...`
 * several times and then `uci commit PKG`.
 * SAVEDIR and its files are used only when they are the caller's own and no
 * one else can write them; any other is refused, whatever the command.
 *
 * Output is the usual show form, pkg.section=type and
 * pkg.section.option='value', anonymous sections as pkg.@type[i]; every
 * value is quoted for the shell, so the output can be fed to eval.  A
 * newline in a value stays inside its quotes, as the router's tool prints
 * it: a script that reads show line by line must mind the quotes, or ask
 * for what it needs by name (get, or show of one section).
 * Error messages name the path but never the value, which may be a key. */
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fd_io.h"
#include "save_dir.h"
#include "program_cli.h"
#include "uci_store.h"
#include "uci_syntax.h"

namespace {

constexpr const char default_savedir[] = "/tmp/.uci";

enum exit_code {
	EXIT_OK = 0,
	EXIT_FAILED = 1,
	EXIT_USAGE = 2,
};

struct tool {
	uci_context *ctx;
	std::string savedir;
};

int fail(const std::string &what, const std::string &why)
{
	std::fprintf(stderr, "uci: %s: %s\n", what.c_str(), why.c_str());
	return EXIT_FAILED;
}

int fail_store(const tool &t, const std::string &what)
{
	return fail(what, uci_last_error(t.ctx));
}

std::string package_of(const std::string &path)
{
	return path.substr(0, path.find('.'));
}

/* "PATH=VALUE" at its first '=' (names never hold one). */
bool split_assignment(const std::string &arg, std::string &path, std::string &value)
{
	size_t eq = arg.find('=');
	if (eq == std::string::npos)
		return false;
	path = arg.substr(0, eq);
	value = arg.substr(eq + 1);
	return true;
}

/* Reads pf's changes into changes: EXIT_OK, or the tool's failure with its
 * reason said (an unfinished last change is passed over with a warning). */
int read_pending_changes(const pending_file &pf, std::vector<delta_change> &changes)
{
	std::vector<int> bad_lines;
	bool torn = false;
	int err = pending_read(pf, changes, bad_lines, &torn);
	if (err)
		return fail(pf.path, pending_error_text(err));
	if (!bad_lines.empty())
		return fail(pf.path + ":" + std::to_string(bad_lines[0]), "unreadable pending change");
	if (torn)
		pending_warn(pf.path, "passing over an unfinished last change");
	return EXIT_OK;
}

/* Applies a change to the context's copy of its package; 0 or the store's
 * code, its text in uci_last_error. */
int apply(const tool &t, uci_package *p, const delta_change &c)
{
	std::string line = delta_format(c);
	int rc = uci_apply_delta(t.ctx, p, line.c_str());
	wipe_text(line);
	return rc;
}

/* Loads the package and applies its pending changes.  A change that no
 * longer applies (its section was removed or moved by a commit since) is
 * reported and passed over, as a commit does.  The caller has checked the
 * package name, as it opened pf by it. */
int load_with_pending(const tool &t, const std::string &package, const pending_file &pf,
		      std::vector<delta_change> &changes, uci_package **loaded)
{
	if (int rc = read_pending_changes(pf, changes); rc != EXIT_OK)
		return rc;
	uci_package *p;
	if (uci_load(t.ctx, package.c_str(), &p) != UCI_OK)
		return fail_store(t, package);
	for (const delta_change &c : changes)
		if (apply(t, p, c) != UCI_OK)
			pending_warn_unapplied(c, uci_last_error(t.ctx));
	*loaded = p;
	return EXIT_OK;
}

/* The package as show and get see it: stored plus pending. */
int load_for_reading(const tool &t, const std::string &package)
{
	/* the name becomes a file name in the save directory */
	if (!valid_package_name(package.c_str()))
		return fail(package, "invalid package name");
	pending_file pf;
	int err = pending_open(pf, t.savedir, package, PENDING_SHARED);
	if (err)
		return fail(err == PENDING_FOREIGN_DIR ? t.savedir : pf.path, pending_error_text(err));
	std::vector<delta_change> changes;
	uci_package *p = nullptr;
	int rc = load_with_pending(t, package, pf, changes, &p);
	pending_forget(changes);
	pending_close(pf);
	return rc;
}

/* ---- show ---- */

/* index: the section's place among those of its type (anonymous only) */
std::string section_path(uci_package *p, uci_section *s, int index)
{
	std::string path = std::string(p->e.name).append(".");
	if (!s->anonymous)
		return path.append(s->e.name);
	return path.append("@").append(s->type).append("[").append(std::to_string(index)).append("]");
}

std::string section_path(uci_package *p, uci_section *s)
{
	return section_path(p, s, s->anonymous ? uci_section_index(s) : 0);
}

/* An option's value, or a list's values between single blanks: in single
 * quotes for show, as they stand for get. */
std::string option_text(uci_option *o, bool quoted)
{
	auto text = [quoted](const char *v) { return quoted ? quote_value(v) : std::string(v); };
	if (o->type == UCI_TYPE_STRING)
		return text(o->v.string);
	std::string line;
	uci_element *e;
	const char *sep = "";
	uci_foreach_element(&o->v.list, e)
	{
		line.append(sep).append(text(e->name));
		sep = " ";
	}
	return line;
}

void show_option(const std::string &prefix, uci_option *o)
{
	std::printf("%s.%s=%s\n", prefix.c_str(), o->e.name, option_text(o, true).c_str());
}

void show_section(const std::string &prefix, uci_section *s)
{
	std::printf("%s=%s\n", prefix.c_str(), s->type);
	uci_element *e;
	uci_foreach_element(&s->options, e)
		show_option(prefix, uci_to_option(e));
}

/* Counts the sections of each type on the way, so that a package of many
 * anonymous sections is not searched once per section for its indexes. */
void show_package(uci_package *p)
{
	std::map<std::string, int> seen;
	uci_element *e;
	uci_foreach_element(&p->sections, e)
	{
		uci_section *s = uci_to_section(e);
		show_section(section_path(p, s, seen[s->type]++), s);
	}
}

/* The package files of the configuration directory, sorted; false with
 * errno set when the directory cannot be read, to its end. */
bool stored_packages(const tool &t, std::vector<std::string> &names)
{
	DIR *d = opendir(t.ctx->confdir);
	if (!d)
		return false;
	int err;
	while (struct dirent *de = dir_next(d, &err)) {
		struct stat st;
		if (valid_package_name(de->d_name) && fstatat(dirfd(d), de->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
			names.push_back(de->d_name);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	errno = err;
	return err == 0;
}

/* Looks path up in the loaded package; EXIT_OK with ptr filled only when
 * everything it names exists. */
int lookup_existing(const tool &t, const std::string &path, uci_ptr &ptr, std::vector<char> &buf)
{
	if (path.find('=') != std::string::npos)
		return fail(path, "invalid path");
	buf.assign(path.begin(), path.end());
	buf.push_back('\0');
	if (uci_lookup_ptr(t.ctx, &ptr, buf.data(), true) != UCI_OK)
		return fail_store(t, path);
	if (!(ptr.flags & UCI_LOOKUP_COMPLETE))
		return fail(path, "entry not found");
	return EXIT_OK;
}

/* Loads the package of path for reading and looks path up in it, as show
 * and get of one entry do. */
int read_entry(const tool &t, const std::string &path, uci_ptr &ptr, std::vector<char> &buf)
{
	if (int rc = load_for_reading(t, package_of(path)))
		return rc;
	return lookup_existing(t, path, ptr, buf);
}

int show_all(const tool &t)
{
	std::vector<std::string> names;
	if (!stored_packages(t, names))
		return fail(t.ctx->confdir, strerror(errno));
	int rc = EXIT_OK;
	for (const std::string &name : names) {
		if (load_for_reading(t, name) != EXIT_OK) {
			rc = EXIT_FAILED;
			continue;
		}
		/* loaded just now, so this hands back the context's copy */
		uci_package *p;
		if (uci_load(t.ctx, name.c_str(), &p) == UCI_OK)
			show_package(p);
	}
	return rc;
}

int cmd_show(const tool &t, char **args, int n)
{
	if (n == 0)
		return show_all(t);
	std::string path = args[0];
	uci_ptr ptr = {};
	std::vector<char> buf;
	if (int rc = read_entry(t, path, ptr, buf))
		return rc;
	if (ptr.target == UCI_TYPE_PACKAGE)
		show_package(ptr.p);
	else if (ptr.target == UCI_TYPE_SECTION)
		show_section(section_path(ptr.p, ptr.s), ptr.s);
	else
		show_option(section_path(ptr.p, ptr.s), ptr.o);
	return EXIT_OK;
}

/* ---- get ---- */

int cmd_get(const tool &t, char **args, int)
{
	std::string path = args[0];
	uci_ptr ptr = {};
	std::vector<char> buf;
	if (int rc = read_entry(t, path, ptr, buf))
		return rc;
	if (ptr.target == UCI_TYPE_PACKAGE)
		return fail(path, "a package has no value; use show");
	if (ptr.target == UCI_TYPE_SECTION)
		std::printf("%s\n", ptr.s->type);
	else
		std::printf("%s\n", option_text(ptr.o, false).c_str());
	return EXIT_OK;
}

/* ---- set, add_list, delete ---- */

/* A change as the user gave it: the path (a section possibly as
 * @type[i]), what it does and its value. */
struct user_change {
	delta_op op;
	std::string path;
	std::string value;
};

/* The change line for what the user asked, on the package as it stands
 * with its pending changes: the section by the name it goes by in the save
 * directory, which for one given by position is worked out now, so that
 * no other section takes the change later. */
int to_delta(const tool &t, const user_change &u, delta_change &c)
{
	if (!delta_split_path(u.path, c))
		return fail(u.path, "invalid path");
	c.op = u.op;
	c.value = u.value;
	if (!c.option.empty() && !valid_name(c.option.c_str()))
		return fail(u.path, "invalid option name");
	if (c.section.empty() || c.section[0] != '@')
		return valid_name(c.section.c_str()) ? EXIT_OK : fail(u.path, "invalid section name");
	std::string section_path = c.package + "." + c.section;
	std::vector<char> buf(section_path.begin(), section_path.end());
	buf.push_back('\0');
	uci_ptr ptr = {};
	if (uci_lookup_ptr(t.ctx, &ptr, buf.data(), true) != UCI_OK)
		return fail_store(t, u.path);
	if (!ptr.s)
		return fail(u.path, "entry not found");
	c.section = delta_section_name(ptr.p, ptr.s);
	return EXIT_OK;
}

/* Checks the change against the package with its pending changes, and
 * records it when it applies. */
int record_change(const tool &t, const user_change &u)
{
	std::string package = package_of(u.path);
	if (!valid_package_name(package.c_str()))
		return fail(u.path, "invalid package name");
	if (int err = pending_dir_make(t.savedir))
		return fail(t.savedir, pending_error_text(err));
	pending_file pf;
	if (int err = pending_open(pf, t.savedir, package, PENDING_APPEND))
		return fail(pf.path, pending_error_text(err));
	std::vector<delta_change> changes;
	uci_package *p = nullptr;
	int rc = load_with_pending(t, package, pf, changes, &p);
	delta_change c;
	if (rc == EXIT_OK)
		rc = to_delta(t, u, c);
	if (rc == EXIT_OK && apply(t, p, c) != UCI_OK)
		rc = fail_store(t, u.path);
	if (rc == EXIT_OK) {
		if (int err = pending_append(pf, c))
			rc = fail(pf.path, strerror(err));
	} else if (changes.empty()) {
		/* leave no empty file behind for a package that failed */
		pending_remove(pf);
	}
	pending_forget(changes);
	wipe_text(c.value);
	pending_close(pf);
	return rc;
}

int cmd_assign(const tool &t, char *arg, delta_op op)
{
	user_change u = { op, {}, {} };
	if (!split_assignment(arg, u.path, u.value))
		return fail(u.path.empty() ? std::string(arg) : u.path, "expected PATH=VALUE");
	return record_change(t, u);
}

int cmd_set(const tool &t, char **args, int)
{
	return cmd_assign(t, args[0], DELTA_SET);
}

int cmd_add_list(const tool &t, char **args, int)
{
	return cmd_assign(t, args[0], DELTA_LIST_ADD);
}

int cmd_del_list(const tool &t, char **args, int)
{
	return cmd_assign(t, args[0], DELTA_LIST_DEL);
}

int cmd_rename(const tool &t, char **args, int)
{
	return cmd_assign(t, args[0], DELTA_RENAME);
}

int cmd_reorder(const tool &t, char **args, int)
{
	return cmd_assign(t, args[0], DELTA_REORDER);
}

/* As the router's tool: PATH=VALUE removes that entry of a list. */
int cmd_delete(const tool &t, char **args, int)
{
	if (strchr(args[0], '='))
		return cmd_assign(t, args[0], DELTA_LIST_DEL);
	return record_change(t, { DELTA_DELETE, args[0], {} });
}

/* ---- commit ---- */

/* The store's commit takes the pending changes along and removes them once
 * the file holds them (see save_dir.h).  What it would pass over (a line
 * that does not read, a save directory or file someone else could have
 * written) is refused here first, so that nothing is dropped unseen. */
int commit_package(const tool &t, const std::string &package)
{
	if (!valid_package_name(package.c_str()))
		return fail(package, "invalid package name");
	pending_file pf;
	if (int err = pending_open(pf, t.savedir, package, PENDING_SHARED))
		return fail(err == PENDING_FOREIGN_DIR ? t.savedir : pf.path, pending_error_text(err));
	std::vector<delta_change> changes;
	int rc = read_pending_changes(pf, changes);
	pending_forget(changes);
	pending_close(pf);
	if (rc != EXIT_OK)
		return rc;
	uci_package *p;
	if (uci_load(t.ctx, package.c_str(), &p) != UCI_OK || uci_commit(t.ctx, p) != UCI_OK)
		return fail_store(t, package);
	return EXIT_OK;
}

int cmd_commit(const tool &t, char **args, int n)
{
	if (n == 1)
		return commit_package(t, args[0]);
	std::vector<std::string> names;
	if (int err = pending_packages(t.savedir, names))
		return fail(t.savedir, pending_error_text(err));
	int rc = EXIT_OK;
	for (const std::string &name : names)
		if (commit_package(t, name) != EXIT_OK)
			rc = EXIT_FAILED;
	return rc;
}

/* ---- the command line ---- */

struct command {
	const char *name;
	int min_args;
	int max_args;
	int (*run)(const tool &, char **args, int n);
};

constexpr command commands[] = {
	{ "show", 0, 1, cmd_show },
	{ "get", 1, 1, cmd_get },
	{ "set", 1, 1, cmd_set },
	{ "add_list", 1, 1, cmd_add_list },
	{ "delete", 1, 1, cmd_delete },
	{ "del_list", 1, 1, cmd_del_list },
	{ "rename", 1, 1, cmd_rename },
	{ "reorder", 1, 1, cmd_reorder },
	{ "commit", 0, 1, cmd_commit },
};

constexpr program_cli cli = {
	"uci",
	"usage: uci [-c DIR] [-P SAVEDIR] COMMAND [ARGUMENT]\n"
	"       uci -h|--help|--version\n",
	"\n"
	"The router's configuration store, the packages in DIR (default\n"
	"/etc/config, or UCI_CONFIG_DIR when set):\n"
	"  show [PKG[.SECTION[.OPTION]]]  print the store, a package, a section or\n"
	"                                 an option as PATH=VALUE lines, values\n"
	"                                 quoted for the shell\n"
	"  get PATH                       print an option's value (a list's values\n"
	"                                 between blanks) or a section's type\n"
	"  set PATH=VALUE                 set an option, or make a section of type\n"
	"                                 VALUE (PKG.SECTION=TYPE)\n"
	"  add_list PATH=VALUE            append VALUE to a list option\n"
	"  del_list PATH=VALUE            remove VALUE from a list option\n"
	"  delete PATH[=VALUE]            delete an option or a section (with\n"
	"                                 VALUE: that entry of a list)\n"
	"  rename PATH=NAME               give a section or an option a new name\n"
	"  reorder PKG.SECTION=PLACE      move a section to PLACE (from 0)\n"
	"  commit [PKG]                   write the pending changes of PKG, or of\n"
	"                                 every package, into its file\n"
	"PATH is PKG.SECTION or PKG.SECTION.OPTION; SECTION may be @TYPE[INDEX].\n"
	"Changes wait in SAVEDIR (default /tmp/.uci) until commit;\n"
	"show and get see them.  SAVEDIR must be your own directory, writable by\n"
	"no one else.\n"
	"\n"
	"Exit status: 0 done, 1 the store refused or failed, 2 a bad command line.\n",
};

const command *find_command(const char *name)
{
	for (const command &c : commands)
		if (!strcmp(c.name, name))
			return &c;
	return nullptr;
}

/* The command line as far as the store is not needed: cli_go_on, or the exit
 * status of a command line answered here. */
int parse_args(int argc, char **argv, const char **confdir, tool *t, const command **cmd, int *n)
{
	static const option long_options[] = { CLI_LONG_OPTIONS, {} };
	int opt;
	opterr = 0;
	/* '+': options end at the command, so values may start with '-' */
	while ((opt = getopt_long(argc, argv, "+:c:P:h", long_options, nullptr)) != -1) {
		switch (opt) {
		case cli_opt_help:
			return cli_help(cli);
		case cli_opt_version:
			return cli_version(cli);
		case 'c':
			*confdir = optarg;
			break;
		case 'P':
			if (!*optarg)
				return cli_refuse(cli, "-P needs a directory");
			t->savedir = optarg;
			break;
		default:
			return cli_refuse_option(cli, opt, argv);
		}
	}
	if (optind >= argc)
		return cli_refuse(cli, "no command given");
	*cmd = find_command(argv[optind]);
	if (!*cmd)
		return cli_refuse(cli, "unknown command '%s'", argv[optind]);
	*n = argc - optind - 1;
	if (*n < (*cmd)->min_args)
		return cli_refuse(cli, "%s needs an argument", (*cmd)->name);
	if (*n > (*cmd)->max_args)
		return cli_refuse(cli, "%s takes %s one argument", (*cmd)->name,
				  (*cmd)->min_args == (*cmd)->max_args ? "only" : "at most");
	return cli_go_on;
}

} // namespace

int main(int argc, char **argv)
{
	const char *confdir = nullptr;
	tool t = { nullptr, default_savedir };
	const command *cmd = nullptr;
	int n = 0;
	int rc = parse_args(argc, argv, &confdir, &t, &cmd, &n);
	if (rc != cli_go_on)
		return rc;

	t.ctx = uci_alloc_context();
	if (!t.ctx) {
		std::fprintf(stderr, "uci: out of memory\n");
		return EXIT_FAILED;
	}
	/* the store's commits take along what waits in the save directory */
	rc = confdir && uci_set_confdir(t.ctx, confdir) != UCI_OK  ? fail_store(t, confdir)
	     : uci_set_savedir(t.ctx, t.savedir.c_str()) != UCI_OK ? fail_store(t, t.savedir)
								   : cmd->run(t, argv + optind + 1, n);
	uci_free_context(t.ctx);
	return rc;
}
