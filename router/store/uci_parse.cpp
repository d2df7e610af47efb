/* UCI file text: reading it into a package tree and writing a tree back.
 *
 * A file is a sequence of statements, one per line:
 *
 *	package NAME
 *	config TYPE [NAME]
 *		option NAME VALUE
 *		list NAME VALUE
 *
 * Words are split on blanks; a word may be made of several adjacent pieces,
 * each bare (backslash escapes the next byte), 'single quoted' (taken
 * literally, newlines included) or "double quoted" (backslash escapes the
 * next byte).  A line ends at a newline outside quotes; "#" at the start of a
 * word comments out the rest of the line.  Writing quotes every value in
 * single quotes, so no value can end its line or start another statement.
 */
#include <cstdio>
#include <cstring>

#include "uci_call.h"
#include "wiped_text.h"

namespace {

struct lexer {
	const char *p;
	const char *end;
	int line; /* of the byte at p */
};

enum lex_result {
	LEX_WORD,
	LEX_EOL, /* end of the statement's line */
	LEX_EOF,
	LEX_ERROR,
};

struct parse_error {
	int line;
	const char *what;
};

bool blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

/* A byte that stands for itself outside quotes. */
bool plain(char c)
{
	return !blank(c) && c != '\n' && c != '\'' && c != '"' && c != '\\';
}

/* Reads a 'quoted' piece; p is past the opening quote. */
bool read_single(lexer &lx, std::string &out, parse_error &err)
{
	int start = lx.line;
	const char *close = static_cast<const char *>(memchr(lx.p, '\'', (size_t)(lx.end - lx.p)));
	if (!close) {
		err = { start, "unterminated single quote" };
		return false;
	}
	for (const char *c = lx.p; c != close; c++)
		lx.line += *c == '\n';
	append_wiped(out, lx.p, (size_t)(close - lx.p));
	lx.p = close + 1;
	return true;
}

/* A backslash in bare text or double quotes: the next byte stands for
 * itself, and backslash-newline joins two lines. */
bool read_escape(lexer &lx, std::string &out, parse_error &err)
{
	lx.p++;
	if (lx.p == lx.end) {
		err = { lx.line, "backslash at end of file" };
		return false;
	}
	if (*lx.p == '\n')
		lx.line++;
	else
		append_wiped(out, *lx.p);
	lx.p++;
	return true;
}

bool read_double(lexer &lx, std::string &out, parse_error &err)
{
	int start = lx.line;
	while (lx.p < lx.end && *lx.p != '"') {
		if (*lx.p == '\\') {
			if (!read_escape(lx, out, err))
				return false;
			continue;
		}
		if (*lx.p == '\n')
			lx.line++;
		append_wiped(out, *lx.p++);
	}
	if (lx.p == lx.end) {
		err = { start, "unterminated double quote" };
		return false;
	}
	lx.p++;
	return true;
}

void skip_comment(lexer &lx)
{
	while (lx.p < lx.end && *lx.p != '\n')
		lx.p++;
}

/* The next word of the current line, or the line's end. */
lex_result next_word(lexer &lx, std::string &word, parse_error &err)
{
	while (lx.p < lx.end && blank(*lx.p))
		lx.p++;
	if (lx.p < lx.end && *lx.p == '#')
		skip_comment(lx);
	if (lx.p == lx.end)
		return LEX_EOF;
	if (*lx.p == '\n') {
		lx.p++;
		lx.line++;
		return LEX_EOL;
	}
	word.clear();
	while (lx.p < lx.end && !blank(*lx.p) && *lx.p != '\n') {
		bool ok = true;
		char c = *lx.p;
		if (c == '\'') {
			lx.p++;
			ok = read_single(lx, word, err);
		} else if (c == '"') {
			lx.p++;
			ok = read_double(lx, word, err);
		} else if (c == '\\') {
			ok = read_escape(lx, word, err);
		} else {
			/* a run of plain bytes at once */
			const char *run = lx.p;
			do
				lx.p++;
			while (lx.p < lx.end && plain(*lx.p));
			append_wiped(word, run, (size_t)(lx.p - run));
		}
		if (!ok)
			return LEX_ERROR;
	}
	return LEX_WORD;
}

struct parser {
	uci_context *ctx;
	uci_package *p;
	uci_section *cur = nullptr;
	std::vector<std::string> words;
};

bool stmt_package(parser &ps, parse_error &err, int line)
{
	if (ps.words.size() != 2) {
		err = { line, "package takes one name" };
		return false;
	}
	return true;
}

bool stmt_config(parser &ps, parse_error &err, int line)
{
	auto &w = ps.words;
	if (w.size() < 2 || w.size() > 3) {
		err = { line, "config takes a type and an optional name" };
		return false;
	}
	if (!valid_type(w[1].c_str())) {
		err = { line, "invalid section type" };
		return false;
	}
	if (w.size() == 3 && !valid_name(w[2].c_str())) {
		err = { line, "invalid section name" };
		return false;
	}
	if (w.size() == 2) {
		ps.cur = &section_new(ps.ctx, ps.p, w[1].c_str(), nullptr)->s;
		return true;
	}
	/* a name given twice continues the one section */
	uci_section *s = section_named(ps.p, w[2].c_str());
	if (s && !s->anonymous) {
		section_set_type(ps.p, s, w[1].c_str());
		ps.cur = s;
		return true;
	}
	ps.cur = &section_new(ps.ctx, ps.p, w[1].c_str(), w[2].c_str())->s;
	return true;
}

bool stmt_value(parser &ps, parse_error &err, int line, bool list)
{
	auto &w = ps.words;
	if (w.size() != 3) {
		err = { line, list ? "list takes a name and a value" : "option takes a name and a value" };
		return false;
	}
	if (!ps.cur) {
		err = { line, "option outside a section" };
		return false;
	}
	if (!valid_name(w[1].c_str())) {
		err = { line, "invalid option name" };
		return false;
	}
	/* an empty single value is no option, as setting one to '' removes it;
	 * an empty list entry stays an entry */
	if (list)
		option_add_list(ps.cur, w[1].c_str(), w[2].c_str());
	else if (w[2].empty())
		option_delete(ps.cur, w[1].c_str());
	else
		option_set(ps.cur, w[1].c_str(), w[2].c_str());
	return true;
}

bool statement(parser &ps, parse_error &err, int line)
{
	const std::string &kw = ps.words[0];
	if (kw == "package")
		return stmt_package(ps, err, line);
	if (kw == "config")
		return stmt_config(ps, err, line);
	if (kw == "option")
		return stmt_value(ps, err, line, false);
	if (kw == "list")
		return stmt_value(ps, err, line, true);
	err = { line, "unknown statement" };
	return false;
}

/* The words of a statement are values, keys among them. */
void forget_words(parser &ps)
{
	for (std::string &w : ps.words)
		wipe_text(w);
	ps.words.clear();
}

bool parse_words(parser &ps, const std::string &text, parse_error &err, std::string &word)
{
	/* values are C strings: a NUL would cut one short without a word */
	const void *nul = memchr(text.data(), '\0', text.size());
	if (nul) {
		int line = 1;
		for (const char *c = text.data(); c != nul; c++)
			line += *c == '\n';
		err = { line, "NUL byte in file" };
		return false;
	}
	lexer lx = { text.data(), text.data() + text.size(), 1 };
	int stmt_line = 1;
	for (;;) {
		int word_line = lx.line; /* blanks and comments hold no newline */
		lex_result r = next_word(lx, word, err);
		if (r == LEX_ERROR)
			return false;
		if (r == LEX_WORD) {
			if (ps.words.empty())
				stmt_line = word_line;
			ps.words.push_back(std::move(word));
			continue;
		}
		if (!ps.words.empty() && !statement(ps, err, stmt_line))
			return false;
		forget_words(ps);
		if (r == LEX_EOF)
			return true;
	}
}

bool parse_text(parser &ps, const std::string &text, parse_error &err)
{
	std::string word;
	/* no statement has more words: the vector never moves them */
	ps.words.reserve(4);
	bool ok = parse_words(ps, text, err, word);
	forget_words(ps);
	wipe_text(word);
	return ok;
}

void append_line(std::string &out, const char *keyword, const char *name, const char *value)
{
	append_wiped(out, keyword);
	append_wiped(out, name);
	append_wiped(out, ' ');
	append_quoted(out, value);
	append_wiped(out, '\n');
}

void append_option(std::string &out, uci_option *o)
{
	if (o->type == UCI_TYPE_STRING) {
		append_line(out, "\toption ", o->e.name, o->v.string);
		return;
	}
	uci_element *e;
	uci_foreach_element(&o->v.list, e)
		append_line(out, "\tlist ", o->e.name, e->name);
}

} // namespace

/* Parses text into p, which must be empty.  On failure the error names the
 * file and line, goes to standard error as well, and p is left empty. */
int parse_package(uci_context *ctx, uci_package *p, const std::string &text)
{
	parser ps = { ctx, p, nullptr, {} };
	parse_error err = { 0, nullptr };
	if (parse_text(ps, text, err)) {
		package_number_refs(p);
		return UCI_OK;
	}
	package_clear(p);
	char msg[512];
	snprintf(msg, sizeof(msg), "%s:%d: %s", p->path, err.line, err.what);
	fprintf(stderr, "uci: parse error: %s\n", msg);
	return set_error(ctx, UCI_ERR_PARSE, std::string("parse error: ") + msg);
}

/* The layout the router's own library writes, so that a file goes back and
 * forth between the two byte for byte: a blank line before each section and
 * one at the end. */
void format_package(uci_package *p, std::string &out)
{
	for (uci_list *l = p->sections.next; l != &p->sections; l = l->next) {
		auto *s = uci_to_section(l);
		append_wiped(out, "\nconfig ");
		append_wiped(out, s->type);
		if (!s->anonymous) {
			append_wiped(out, ' ');
			append_quoted(out, s->e.name);
		}
		append_wiped(out, '\n');
		for (uci_list *o = s->options.next; o != &s->options; o = o->next)
			append_option(out, uci_to_option(o));
	}
	append_wiped(out, '\n');
}
