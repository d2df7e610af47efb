/*
 * Stands in for everything the module would start on the router, and records
 * it instead.  Linked into a test program (whose own definitions come before
 * libc's and libqn-utils'), or built as a library preloaded into rpc-host, it
 * defines the router's fork_exec and platform_reset_ethernet_switch and libc's
 * system, popen, pclose and sync; board_doubles.cpp adds the board and the
 * utility library's getShellCommandReturn, check_file_is_exist and
 * qn_get_model for the programs that link the module's objects directly.
 *
 * Nothing recorded runs, so no call can reach this machine's services.
 * fork_exec and system report success (system exit status 1 for the
 * answers' failing_systems); popen hands back the answers'
 * popen_output (S2S_STATUS_TEXT's text when that is empty) as the command's
 * output; sync does nothing: the store syncs its own files, and a test has no
 * business flushing the whole machine.
 *
 * Each call goes to the sink, in the order made.  Without a sink of the
 * program's own, the commands that would run (fork_exec, system, popen,
 * switch_reset) are appended to the file named by S2S_COMMAND_LOG, one line
 * each, "KIND\tLINE" or "KIND" alone, with one write per record so that the
 * records of concurrent processes stay whole.  That path allocates nothing
 * beyond what popen's stream needs, so it is safe under an allocation seam.
 */
#ifndef TESTS_SUPPORT_COMMAND_RECORDER_H
#define TESTS_SUPPORT_COMMAND_RECORDER_H

#include <optional>
#include <set>
#include <string>

namespace command_recorder {

enum class kind { fork_exec, system, popen, pclose, query, exists, model, switch_reset, sync };

struct call {
	kind what;
	const char *line; /* the command line or path; "(null)" when passed none */
	const char *mode; /* popen's mode, else null */
	int size;         /* the buffer size getShellCommandReturn was given, else 0 */
};

/* The kind's name in a record: "fork_exec", "query", "switch_reset"... */
const char *name_of(kind k);
/* True for a kind that would start a command on the router. */
bool starts(kind k);
/* "KIND", "KIND LINE", "popen LINE MODE", "query LINE size=N". */
std::string text_of(const call &c);

/* What the doubles answer. */
struct answers {
	std::set<std::string> missing_files; /* check_file_is_exist says 0 */
	std::optional<std::string> model;    /* qn_get_model; nullopt: NULL */
	bool popen_fails = false;
	std::string popen_output;            /* empty: S2S_STATUS_TEXT's text */
	bool query_fails = false;            /* getShellCommandReturn cannot run it */
	std::string query_output;            /* getShellCommandReturn's output */
	std::set<std::string> failing_systems; /* system's line ends with exit status 1 */
};

using sink = void (*)(const call &c);

/* Where calls go from now on; null: the file log. */
void record_to(sink s);
/* Whose answers are given from now on; null: the defaults (nothing missing,
 * no model, no output).  The answers must outlive their use. */
void answer_with(const answers *a);
/* The answers now given. */
const answers &current_answers();

/* While on, system, popen and pclose are libc's own (a fuzzer's workers are
 * started with system), and a fork_exec, getShellCommandReturn or switch
 * reset aborts the program: nothing may start them outside a call under test. */
void pass_through(bool on);
bool passing_through();

/* Hands c to the sink; for board_doubles.cpp. */
void report(const call &c);

} // namespace command_recorder

#endif
