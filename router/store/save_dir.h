/* The save directory: what the uci tool's set, add_list, delete and the
 * like did to a package and no commit has written yet, kept between
 * invocations in SAVEDIR/PACKAGE as the router's change lines
 * (delta_line.h).  The uci tool appends to them; every commit of the
 * package (the tool's, or any other context's, as with the router's own
 * library) takes them along and removes the file.  Shared by libuci and the
 * tool, each of which compiles this in; nothing of it is exported.
 *
 * Every reader and writer holds a lock on the file: exclusive to add a
 * change or to commit (which removes the file), shared to read.  Since the
 * file is removed under the lock, a locker checks that the file it holds is
 * still the one at the path, and otherwise starts again. */
#ifndef ROUTER_STORE_SAVE_DIR_H
#define ROUTER_STORE_SAVE_DIR_H

#include <string>
#include <vector>

#include "delta_line.h"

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

/* The changes in the file, in order.  Lines that do not read are passed
 * over and their numbers put in bad_lines.  A last line without its
 * newline is a change whose writer died before it finished, so before it
 * could report success: it is passed over, *torn is set, and under an
 * exclusive lock it is cut off the file so that the next change does not
 * join it.  0 or an errno value. */
int pending_read(const pending_file &pf, std::vector<delta_change> &out, std::vector<int> &bad_lines, bool *torn);
/* Zeroes the changes' values, which may be keys, and empties the list. */
void pending_forget(std::vector<delta_change> &changes);
/* Appends one change.  0 or an errno value. */
int pending_append(const pending_file &pf, const delta_change &c);
/* Removes the file while it is still locked (after a commit). */
int pending_remove(const pending_file &pf);

/* "uci: warning: WHAT: WHY" on standard error, for what a commit or the
 * uci tool passes over in the save directory. */
void pending_warn(const std::string &what, const char *why);
/* The same for a change that no longer applies, named by what it does,
 * never by its value. */
void pending_warn_unapplied(const delta_change &c, const char *why);

/* The names of the packages that have a pending file, sorted.  0 (also
 * when there is no save directory) or an errno value, also when the
 * directory cannot be read to its end. */
int pending_packages(const std::string &dir, std::vector<std::string> &names);

#endif
