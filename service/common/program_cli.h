/*
 * How the tunnel's programs, and our stand-ins for the router's, answer
 * their command lines, all in one way:
 *
 *   -h, --help   the synopsis and what each command does, on standard
 *                output, status 0
 *   --version    "NAME (s2s) VERSION" on standard output, status 0
 *   a refusal    "NAME: REASON" and the synopsis on standard error, status 2
 *
 * Messages start with the program's own name, never with argv[0], which is
 * whatever path the caller ran it by.
 */
#ifndef SERVICE_COMMON_PROGRAM_CLI_H
#define SERVICE_COMMON_PROGRAM_CLI_H

#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#ifndef S2S_VERSION
#define S2S_VERSION "unknown"
#endif

struct program_cli {
	const char *name;  /* as it is installed: "s2s-tunnel" */
	const char *usage; /* the synopsis, "usage: NAME ..." and its further lines */
	const char *help;  /* what --help adds after the synopsis */
};

enum { cli_exit_ok = 0, cli_exit_fail = 1, cli_exit_usage = 2 };

/* What a program's parsing returns when the command line asks for work
 * rather than being answered (help, version, a refusal) on the spot. */
constexpr int cli_go_on = -1;

/* A program asked for its help keeps the output it was given: a failed
 * write is a failure, not an empty answer. */
inline int cli_print(const char *a, const char *b)
{
	bool ok = fputs(a, stdout) >= 0 && (!b || fputs(b, stdout) >= 0) && fflush(stdout) == 0;
	return ok ? cli_exit_ok : cli_exit_fail;
}

inline int cli_help(const program_cli &p)
{
	return cli_print(p.usage, p.help);
}

inline int cli_version(const program_cli &p)
{
	char line[128];
	snprintf(line, sizeof line, "%s (s2s) %s\n", p.name, S2S_VERSION);
	return cli_print(line, nullptr);
}

/* The exit status when arg asks for help or the version (answered here),
 * else cli_go_on. */
inline int cli_info(const program_cli &p, const char *arg)
{
	if (!arg)
		return cli_go_on;
	if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
		return cli_help(p);
	if (strcmp(arg, "--version") == 0)
		return cli_version(p);
	return cli_go_on;
}

/* "NAME: REASON" and the synopsis on standard error; the status for a
 * command line that was refused. */
inline int cli_refuse(const program_cli &p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

inline int cli_refuse(const program_cli &p, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "%s: ", p.name);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	fputs(p.usage, stderr);
	return cli_exit_usage;
}

/* The long options every program takes; getopt_long hands them back as
 * these values, which no short option uses. */
enum { cli_opt_help = 'h', cli_opt_version = 0x100 };

#define CLI_LONG_OPTIONS \
	{"help", no_argument, nullptr, cli_opt_help}, {"version", no_argument, nullptr, cli_opt_version}

/* The refusal for what getopt_long returned '?' or ':' for, run with opterr
 * 0 and an optstring starting with ':' (or '+:'): which option, and why. */
inline int cli_refuse_option(const program_cli &p, int opt, char **argv)
{
	if (opt == ':')
		return cli_refuse(p, "option -%c needs a value", optopt);
	if (optopt != 0)
		return cli_refuse(p, "unknown option -%c", optopt);
	return cli_refuse(p, "unknown option %s", argv[optind - 1]);
}

#endif
