/* Pending changes of the uci tool: what `set`, `add_list` and `delete` did
 * to a package and no commit has written yet, kept between invocations in
 * SAVEDIR/PACKAGE, one change per line.  The uci tool writes them; every
 * commit of the package (the tool's, or any other context's, as with the
 * router's own library) takes them along and removes the file.  Shared by
 * libuci and the tool, each of which compiles this in; nothing of it is
 * exported.
 *
 * A line is "OP PATH [VALUE]" with OP one of set, add_list, delete, and
 * PATH and VALUE percent-encoded, so any value (newlines included) keeps
 * to its one line.  Paths are kept as given, @type[i] included: a change is
 * replayed by position onto the package as it stands when it is read.  A
 * change by position carries a last field "#ANCHOR" (never percent-encoded
 * text, which holds no '#'): what the section was when the change was made,
 * so that a change whose section has moved since is not given to another.
 *
 * Every reader and writer holds a lock on the file: exclusive to add a
 * change or to commit (which removes the file), shared to read.  Since the
 * file is removed under the lock, a locker checks that the file it holds is
 * still the one at the path, and otherwise starts again. */
#ifndef ROUTER_CLI_PENDING_H
#define ROUTER_CLI_PENDING_H

#include <string>
#include <vector>

enum pending_op {
	PENDING_SET,
	PENDING_ADD_LIST,
	PENDING_DELETE,
};

struct pending_change {
	pending_op op;
	std::string path;
	std::string value;
	std::string anchor; /* [0-9a-f:]*, empty for a change by name */
};

struct pending_file {
	std::string path;       /* SAVEDIR/PACKAGE */
	int fd = -1;            /* locked, or -1 when there was no file to lock */
	bool exclusive = false; /* the lock */
};

/* A save directory or pending file that anyone but the caller could have
 * written is not used at all: its changes would be replayed into the store,
 * and the caller's values (keys among them) appended where others read.
 * The functions below return these like errno values; pending_error_text
 * tells them apart. */
enum {
	PENDING_FOREIGN_DIR = -1,  /* not the caller's, or writable by others */
	PENDING_FOREIGN_FILE = -2, /* the same for a pending file */
};

/* The message for a result of the functions below. */
const char *pending_error_text(int err);

/* The save directory, made (0700) when missing.  0 or an errno value. */
int pending_dir_make(const std::string &dir);

enum pending_lock {
	PENDING_SHARED,    /* to read */
	PENDING_EXCLUSIVE, /* to commit and remove */
	PENDING_APPEND,    /* to add a change: exclusive, the file made if missing */
};

/* Opens and locks SAVEDIR/PACKAGE.  A missing file is made (0600) for
 * PENDING_APPEND; for the others it is no error and fd stays -1.
 * 0 or an errno value. */
int pending_open(pending_file &pf, const std::string &dir, const std::string &package, pending_lock how);
/* Unlocks and closes. */
void pending_close(pending_file &pf);

/* The changes in the file, in order.  0, an errno value, or EBADMSG for a
 * line that does not read, with *bad_line set to its number.
 *
 * A last line without its newline is a change whose writer died before it
 * finished, so before it could report success: it is passed over, *torn is
 * set, and under an exclusive lock it is cut off the file so that the next
 * change does not join it. */
int pending_read(const pending_file &pf, std::vector<pending_change> &out, int *bad_line, bool *torn);
/* The same for a commit, which must not be held up by one bad line: lines
 * that do not read are passed over and their numbers put in skipped. */
int pending_read_readable(const pending_file &pf, std::vector<pending_change> &out, std::vector<int> &skipped,
			  bool *torn);
/* Appends one change.  0 or an errno value. */
int pending_append(const pending_file &pf, const pending_change &c);
/* Removes the file while it is still locked (after a commit). */
int pending_remove(const pending_file &pf);

/* The names of the packages that have a pending file, sorted.  0 (also
 * when there is no save directory) or an errno value, also when the
 * directory cannot be read to its end. */
int pending_packages(const std::string &dir, std::vector<std::string> &names);

const char *pending_op_name(pending_op op);

struct uci_section;

/* What a section was when a change by position was made: "COUNT:DIGEST",
 * the number of sections of its type and a digest of its type and options. */
std::string pending_anchor(uci_section *s);
/* Whether s, the section now at the change's position, is still the one the
 * change was made on: it has the digest, or has other contents while no
 * section of its type came or went (edited in place) and none of them has
 * the digest. */
bool pending_anchor_holds(uci_section *s, const std::string &anchor);

#endif
