/* The pending changes of a package as the router's library and uci tool
 * keep them in the save directory (SAVEDIR/PACKAGE): one change a line, in
 * the order made, each a command character, the path and, where it takes
 * one, ='VALUE'.
 *
 *	pkg.section.option='value'	set an option
 *	pkg.section='type'		make a named section, or retype one
 *	-pkg.section[.option]		delete
 *	+pkg.section='type'		add a section
 *	|pkg.section.option='value'	add a list entry
 *	~pkg.section.option='value'	remove a list entry
 *	@pkg.section[.option]='name'	rename
 *	^pkg.section='2'		move a section to that place
 *
 * The value is single-quoted, a quote in it written as '\''; a newline in
 * it stays inside the quotes, so a change may run over several lines of
 * the file.  Paths name sections by name, never by position: an anonymous
 * section goes by the name it has while the package stands as it does
 * (delta_section_name), which a change to its contents or its place
 * changes, so a change made on it is taken by no other section.
 *
 * Shared by libuci, which applies these lines, and the uci tool, which
 * writes them; compiled into each, nothing of it exported. */
#ifndef ROUTER_STORE_DELTA_LINE_H
#define ROUTER_STORE_DELTA_LINE_H

#include <string>

struct uci_package;
struct uci_section;

enum delta_op {
	DELTA_SET,
	DELTA_DELETE,
	DELTA_ADD,
	DELTA_LIST_ADD,
	DELTA_LIST_DEL,
	DELTA_RENAME,
	DELTA_REORDER,
};

struct delta_change {
	delta_op op = DELTA_SET;
	std::string package;
	std::string section;
	std::string option; /* empty for the section itself */
	std::string value;  /* empty for a delete, which takes none */
};

enum delta_read {
	DELTA_READ,      /* a change, pos past its line */
	DELTA_BAD,       /* a line that does not read, pos past it */
	DELTA_UNFINISHED, /* a last line without its newline, pos at the end */
	DELTA_END,
};

/* Reads the change that starts at pos in text, and moves pos past it. */
delta_read delta_next(const std::string &text, size_t &pos, delta_change &c);
/* The line of c, its newline included. */
std::string delta_format(const delta_change &c);
/* What a change does, for messages that must not show its value. */
const char *delta_op_name(delta_op op);
/* The path of c, for the same messages. */
std::string delta_path(const delta_change &c);
/* "pkg.section[.option]" into c's names, at its first two dots, checking
 * none of them; false without a dot. */
bool delta_split_path(const std::string &path, delta_change &c);

/* The name an anonymous section goes by in these lines: "cfgNNHHHH", its
 * place among all the package's sections and a digest of its type and
 * contents.  A named section goes by its name. */
std::string delta_section_name(uci_package *p, uci_section *s);
/* Whether name has the form of an anonymous section's. */
bool delta_generated_name(const std::string &name);
/* The section a line names: the named section of that name, else the
 * anonymous one that goes by it; nullptr when there is none. */
uci_section *delta_find_section(uci_package *p, const std::string &name);

#endif
