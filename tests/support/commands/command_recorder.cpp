#include "command_recorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace command_recorder {

namespace {

struct kind_row {
	const char *name;
	bool starts;
};

/* Indexed by kind. */
const kind_row kinds[] = {
	{"fork_exec", true}, {"system", true}, {"popen", true},        {"pclose", false}, {"query", true},
	{"exists", false},   {"model", false}, {"switch_reset", true}, {"sync", false},
};
static_assert(sizeof kinds / sizeof kinds[0] == (size_t)kind::sync + 1, "a row for every kind");

const answers no_answers;
const answers *given = &no_answers;
sink current_sink = nullptr;
bool passing = false;

/* The streams popen made here, so that pclose knows them from libc's. */
FILE *streams[16];

void remember(FILE *f)
{
	for (FILE *&slot : streams) {
		if (!slot) {
			slot = f;
			return;
		}
	}
}

bool forget(FILE *f)
{
	for (FILE *&slot : streams) {
		if (slot == f) {
			slot = nullptr;
			return true;
		}
	}
	return false;
}

/* The default sink: one line per started command, one write each. */
void append_to_log(const call &c)
{
	const char *path = getenv("S2S_COMMAND_LOG");
	if (!path || !starts(c.what))
		return;
	const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	char buf[8192];
	const bool bare = c.what == kind::switch_reset;
	int n = snprintf(buf, sizeof buf, "%s%s%s\n", name_of(c.what), bare ? "" : "\t", bare ? "" : c.line);
	if (n > (int)sizeof buf - 1)
		n = (int)sizeof buf - 1;
	if (n > 0 && write(fd, buf, (size_t)n) < 0) {
		/* nothing more to do: the test sees the record missing */
	}
	close(fd);
}

template <typename F> F libc(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char *shown(const char *line)
{
	return line ? line : "(null)";
}

} // namespace

const char *name_of(kind k)
{
	return kinds[(int)k].name;
}

bool starts(kind k)
{
	return kinds[(int)k].starts;
}

std::string text_of(const call &c)
{
	std::string t = name_of(c.what);
	if (c.line)
		t.append(" ").append(c.line);
	if (c.mode)
		t.append(" ").append(c.mode);
	if (c.what == kind::query)
		t.append(" size=").append(std::to_string(c.size));
	return t;
}

void record_to(sink s)
{
	current_sink = s;
}

void answer_with(const answers *a)
{
	given = a ? a : &no_answers;
}

const answers &current_answers()
{
	return *given;
}

void pass_through(bool on)
{
	passing = on;
}

bool passing_through()
{
	return passing;
}

void report(const call &c)
{
	if (current_sink)
		current_sink(c);
	else
		append_to_log(c);
}

} // namespace command_recorder

using namespace command_recorder;

extern "C" {

int fork_exec(const char *line)
{
	if (passing)
		abort();
	report({kind::fork_exec, shown(line), nullptr, 0});
	return 0;
}

int system(const char *line)
{
	if (passing)
		return libc<int (*)(const char *)>("system")(line);
	report({kind::system, shown(line), nullptr, 0});
	/* Only a test that names failing lines pays for the lookup's string:
	 * the allocation sweeps fail every allocation of a call. */
	const std::set<std::string> &failing = current_answers().failing_systems;
	return line && !failing.empty() && failing.count(line) ? 1 << 8 : 0;
}

FILE *popen(const char *line, const char *mode)
{
	if (passing)
		return libc<FILE *(*)(const char *, const char *)>("popen")(line, mode);
	report({kind::popen, shown(line), mode, 0});
	const answers &a = current_answers();
	if (a.popen_fails)
		return nullptr;
	const char *text = a.popen_output.empty() ? getenv("S2S_STATUS_TEXT") : a.popen_output.c_str();
	/* A file of its own, not a stream in memory: a reader of the pipe's
	 * descriptor (the utility library's getShellCommandReturn) gets the
	 * text too. */
	FILE *f = tmpfile();
	if (f && text && (fputs(text, f) < 0 || fflush(f) != 0 || fseek(f, 0, SEEK_SET) != 0)) {
		fclose(f);
		f = nullptr;
	}
	if (f)
		remember(f);
	return f;
}

int pclose(FILE *f)
{
	if (!f)
		return -1;
	if (!forget(f) && passing)
		return libc<int (*)(FILE *)>("pclose")(f);
	report({kind::pclose, nullptr, nullptr, 0});
	return fclose(f) == 0 ? 0 : -1;
}

int platform_reset_ethernet_switch(void)
{
	if (passing)
		abort();
	report({kind::switch_reset, nullptr, nullptr, 0});
	return 0;
}

void sync(void) noexcept
{
	report({kind::sync, nullptr, nullptr, 0});
}

} // extern "C"
