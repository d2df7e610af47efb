/*
 * What the store checks share: the files of a configuration directory
 * written, read back, listed and laid out afresh, so that a run can be
 * compared with the files it started from; and the router's own directories
 * (/etc/config, /etc/init.d, /usr/bin) laid as writable overlays inside a
 * private mount namespace (private_mounts.h).
 */
#ifndef TESTS_SUPPORT_STORE_SNAPSHOT_H
#define TESTS_SUPPORT_STORE_SNAPSHOT_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

#include "file_text.h"

/* Package name to file text. */
using store_texts = std::map<std::string, std::string>;

bool write_file(const std::string &path, const std::string &data, mode_t mode = 0600);

/* The names in dir, without "." and "..". */
std::set<std::string> dir_entries(const std::string &dir);
/* Removes every file in dir; the directory stays. */
void clear_dir(const std::string &dir);
/* Removes every file in dir and the directory. */
void remove_dir(const std::string &dir);
/* Makes a directory from the mkdtemp template tmpl and returns its path;
 * a test that cannot have one stops there, with the reason. */
std::string scratch_dir(char *tmpl);

/* Empties dir and writes each of files into it (mode 0600): true when all
 * were written. */
bool lay_store(const std::string &dir, const store_texts &files);
/* Every file in dir with its text. */
store_texts store_files(const std::string &dir);
/* The text of each file in dir that `names` names ("" for a missing one). */
store_texts named_files(const std::string &dir, const store_texts &names);

/* In a private mount namespace already entered: mounts a tmpfs with
 * tmpfs_options on scratch, lays overlays over /etc and /usr/bin, makes
 * /etc/config and /etc/init.d, and puts do-nothing stand-ins at
 * /etc/init.d/qn_s2s and /usr/bin/echo_server so the module's existence
 * tests pass.  False with errno set when a step fails. */
bool lay_router_dirs(const std::string &scratch, const std::string &tmpfs_options);
/* The store's directory inside what lay_router_dirs laid. */
inline const std::string router_config_dir = "/etc/config";
/* The whole of it for a test program's sandbox: a new scratch directory from
 * the mkdtemp template tmpl (scratch set once it exists), UCI_CONFIG_DIR
 * unset so the store works on /etc/config, a private mount namespace
 * entered and the router's directories laid.  "" when ready, otherwise what
 * stood in the way: no_namespace and the reason when the namespace could not
 * be had (a machine or user without the rights, where a test skips). */
inline const std::string no_namespace = "needs root and a private mount namespace: ";
std::string enter_router_sandbox(const std::string &tmpl, const std::string &tmpfs_options,
				 std::string &scratch);
/* Undoes lay_router_dirs and removes the (empty) scratch directory. */
void drop_router_dirs(const std::string &scratch);

#endif
