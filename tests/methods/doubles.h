/*
 * Recording doubles for everything the methods reach outside the module:
 * commands (fork_exec, system, popen, getShellCommandReturn), sync, the board
 * model, the switch reset and file tests through the shared command recorder,
 * and here the store and its fsync, the error texts (only the numbers the
 * router's library lists have one) and the interfaces' addresses.  Store calls are recorded and passed on
 * to the real store.
 *
 * Every call lands in one event log, in order, as text:
 *   init h1 | set h1 PATH=VALUE | delete h1 PATH | add_list h1 PATH+=VALUE
 *   count h1 PATH | commit h1 PKG | free h1 | add_section h1 TYPE
 *   uci_set h1 NAME=VALUE | uci_add_list h1 NAME+=VALUE | sync
 *   system CMD | fork_exec CMD | popen CMD | query CMD | exists PATH
 *   model | switch_reset
 */
#ifndef TESTS_METHODS_DOUBLES_H
#define TESTS_METHODS_DOUBLES_H

#include <set>
#include <string>
#include <vector>

#include "command_recorder.h"

namespace doubles {

/* The commands' and the board's answers, and the store's. */
struct script : command_recorder::answers {
	bool store_fails = false;                /* qnuci_init yields NULL */
	/* qnuci_commit of these packages ("qn_s2s"; or "h2 qn_s2s", through
	 * that handle only) answers refusal without passing them on: -1 as
	 * our store, or a positive UCI_ERR_* code as a router's library that
	 * hands back libuci's own result */
	std::set<std::string> refused_commits;
	int refusal = -1;
	/* the real store's fsync of the new file of these packages fails (EIO),
	 * as a disk would: the store itself then refuses the commit */
	std::set<std::string> failing_fsyncs;
	/* the real store's fsync of the configuration directory fails (EIO):
	 * each commit has then renamed its new file into place, but cannot
	 * promise the rename survives a power cut */
	bool failing_dir_fsync = false;
	/* the n-th uci_add_section (from 1) answers UCI_ERR_MEM, adding
	 * nothing; 0 for none */
	int failing_add_section = 0;
	/* what getifaddrs lists: an interface's name and an address of it */
	std::vector<std::pair<std::string, std::string>> interface_addresses;
};

extern script plan;
extern std::vector<std::string> events;

/* Clears the log and the plan. */
void reset();

/* Events whose text starts with one of the prefixes, in order. */
std::vector<std::string> only(std::initializer_list<const char *> prefixes);

/* While one lives, store calls are passed on without being recorded: for
 * tests that read back what the module stored. */
struct quiet {
	quiet();
	~quiet();
	quiet(const quiet &) = delete;
	quiet &operator=(const quiet &) = delete;
};

} // namespace doubles

#endif
