/* Reading and writing the save directory's change lines (see delta_line.h). */
#include "delta_line.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "uci_store.h"
#include "uci_syntax.h"
#include "wiped_text.h"

namespace {

enum delta_path_kind {
	PATH_ANY,     /* a section or an option */
	PATH_SECTION, /* a section only */
	PATH_OPTION,  /* an option only */
};

struct delta_op_rule {
	delta_op op;
	char command; /* '\0': none, a set */
	const char *name;
	bool takes_value;
	delta_path_kind path;
};

constexpr delta_op_rule rules[] = {
	{ DELTA_SET, '\0', "set", true, PATH_ANY },
	{ DELTA_DELETE, '-', "delete", false, PATH_ANY },
	{ DELTA_ADD, '+', "add", true, PATH_SECTION },
	{ DELTA_LIST_ADD, '|', "add_list", true, PATH_OPTION },
	{ DELTA_LIST_DEL, '~', "del_list", true, PATH_OPTION },
	{ DELTA_RENAME, '@', "rename", true, PATH_ANY },
	{ DELTA_REORDER, '^', "reorder", true, PATH_SECTION },
};

const delta_op_rule &rule_of(delta_op op)
{
	for (const delta_op_rule &r : rules)
		if (r.op == op)
			return r;
	return rules[0];
}

/* The rule of a line's first character; a set has none. */
const delta_op_rule &rule_by_command(char c)
{
	for (const delta_op_rule &r : rules)
		if (r.command && r.command == c)
			return r;
	return rules[0];
}

/* "pkg.section[.option]" of the kind into c; false for anything else. */
bool split_path(const std::string &path, delta_path_kind kind, delta_change &c)
{
	if (!delta_split_path(path, c))
		return false;
	if (!valid_package_name(c.package.c_str()) || !valid_name(c.section.c_str()))
		return false;
	if (!c.option.empty() && !valid_name(c.option.c_str()))
		return false;
	return kind == PATH_ANY || (kind == PATH_OPTION) == !c.option.empty();
}

/* A value as the router's tool writes it, quoted pieces and backslashed
 * characters joined as a shell joins them, up to the newline that ends the
 * change; read, as it is written, without leaving copies of what may be a
 * key.  false when a quote is left open at the end of the text. */
bool read_value(const std::string &text, size_t &pos, std::string &value)
{
	value.clear();
	while (pos < text.size() && text[pos] != '\n') {
		char ch = text[pos++];
		if (ch == '\'') {
			size_t close = text.find('\'', pos);
			if (close == std::string::npos)
				return false;
			append_wiped(value, text.data() + pos, close - pos);
			pos = close + 1;
		} else if (ch == '\\' && pos < text.size() && text[pos] != '\n') {
			append_wiped(value, text[pos++]);
		} else {
			append_wiped(value, ch);
		}
	}
	return true;
}

} // namespace

delta_read delta_next(const std::string &text, size_t &pos, delta_change &c)
{
	if (pos >= text.size())
		return DELTA_END;
	size_t start = pos;
	const delta_op_rule &r = rule_by_command(text[pos]);
	if (r.command)
		pos++;
	size_t end = text.find_first_of("=\n", pos);
	if (end == std::string::npos)
		end = text.size();
	std::string path = text.substr(pos, end - pos);
	pos = end;
	bool readable = true;
	bool has_value = pos < text.size() && text[pos] == '=';
	if (has_value) {
		pos++;
		readable = read_value(text, pos, c.value);
	} else {
		c.value.clear();
	}
	if (!readable || pos >= text.size()) {
		pos = text.size();
		return DELTA_UNFINISHED;
	}
	pos++; /* the newline */
	c.op = r.op;
	if (has_value != r.takes_value || !split_path(path, r.path, c) || text.find('\0', start) < pos)
		return DELTA_BAD;
	return DELTA_READ;
}

std::string delta_format(const delta_change &c)
{
	const delta_op_rule &r = rule_of(c.op);
	std::string line;
	if (r.command)
		line += r.command;
	line += delta_path(c);
	if (r.takes_value) {
		append_wiped(line, '=');
		append_quoted(line, c.value.c_str());
	}
	append_wiped(line, '\n');
	return line;
}

const char *delta_op_name(delta_op op)
{
	return rule_of(op).name;
}

bool delta_split_path(const std::string &path, delta_change &c)
{
	size_t dot = path.find('.');
	if (dot == std::string::npos)
		return false;
	size_t dot2 = path.find('.', dot + 1);
	c.package = path.substr(0, dot);
	c.section = path.substr(dot + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot - 1);
	c.option = dot2 == std::string::npos ? "" : path.substr(dot2 + 1);
	return true;
}

std::string delta_path(const delta_change &c)
{
	std::string path = c.package + "." + c.section;
	if (!c.option.empty())
		path.append(".").append(c.option);
	return path;
}

namespace {

uint64_t digest_add(uint64_t h, const char *text)
{
	/* FNV-1a, the terminating zero included so that fields do not run
	 * into each other */
	do {
		h = (h ^ (unsigned char)*text) * 0x100000001b3ULL;
	} while (*text++);
	return h;
}

unsigned section_digest(uci_section *s)
{
	uint64_t h = digest_add(0xcbf29ce484222325ULL, s->type);
	uci_element *e;
	uci_foreach_element(&s->options, e) {
		uci_option *o = uci_to_option(e);
		h = digest_add(h, e->name);
		if (o->type == UCI_TYPE_STRING) {
			h = digest_add(digest_add(h, "="), o->v.string);
			continue;
		}
		uci_element *v;
		uci_foreach_element(&o->v.list, v)
			h = digest_add(digest_add(h, "+"), v->name);
	}
	return (unsigned)((h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48)) & 0xffff);
}

std::string generated_name(unsigned place, uci_section *s)
{
	char name[16];
	snprintf(name, sizeof name, "cfg%02x%04x", place & 0xff, section_digest(s));
	return name;
}

} // namespace

std::string delta_section_name(uci_package *p, uci_section *s)
{
	if (!s->anonymous)
		return s->e.name;
	unsigned place = 0;
	uci_element *e;
	uci_foreach_element(&p->sections, e) {
		place++;
		if (uci_to_section(e) == s)
			break;
	}
	return generated_name(place, s);
}

bool delta_generated_name(const std::string &name)
{
	return name.size() == 9 && name.compare(0, 3, "cfg") == 0 &&
	       name.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

uci_section *delta_find_section(uci_package *p, const std::string &name)
{
	uci_element *e;
	uci_foreach_element(&p->sections, e) {
		uci_section *s = uci_to_section(e);
		if (!s->anonymous && name == e->name)
			return s;
	}
	/* the generated form only, before any digest is worked out */
	if (!delta_generated_name(name))
		return nullptr;
	unsigned place = 0;
	uci_foreach_element(&p->sections, e) {
		uci_section *s = uci_to_section(e);
		place++;
		if (s->anonymous && generated_name(place, s) == name)
			return s;
	}
	return nullptr;
}
