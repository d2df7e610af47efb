/* The pending-change files of the uci tool (see pending.h). */
#include "pending.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fd_io.h"
#include "uci_store.h"
#include "uci_syntax.h"
#include "wiped_text.h"

namespace {

struct op_name {
	pending_op op;
	const char *name;
	bool has_value;
};

constexpr op_name op_names[] = {
	{ PENDING_SET, "set", true },
	{ PENDING_ADD_LIST, "add_list", true },
	{ PENDING_DELETE, "delete", false },
};

const op_name *op_by_name(const std::string &name)
{
	for (const op_name &o : op_names)
		if (name == o.name)
			return &o;
	return nullptr;
}

const op_name &op_entry(pending_op op)
{
	for (const op_name &o : op_names)
		if (o.op == op)
			return o;
	return op_names[0];
}

bool plain_byte(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       strchr("._-@[]", c) != nullptr;
}

std::string encode(const std::string &s)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned char c : s) {
		if (c && plain_byte(c)) {
			out += (char)c;
			continue;
		}
		out += '%';
		out += hex[c >> 4];
		out += hex[c & 15];
	}
	return out;
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/* false for a stray '%', a bad digit or an encoded NUL (no value holds one) */
bool decode(const std::string &s, std::string &out)
{
	out.clear();
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] != '%') {
			out += s[i];
			continue;
		}
		if (i + 2 >= s.size())
			return false;
		int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
		if (hi < 0 || lo < 0 || (hi | lo) == 0)
			return false;
		out += (char)(hi << 4 | lo);
		i += 2;
	}
	return true;
}

/* Fields between single blanks; an empty value is an empty last field. */
std::vector<std::string> split_fields(const std::string &line)
{
	std::vector<std::string> fields;
	size_t i = 0;
	for (;;) {
		size_t j = line.find(' ', i);
		fields.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
		if (j == std::string::npos)
			return fields;
		i = j + 1;
	}
}

bool anchor_text(const std::string &s)
{
	return s.find_first_not_of("0123456789abcdef:") == std::string::npos;
}

bool parse_line(const std::string &line, pending_change &c)
{
	std::vector<std::string> w = split_fields(line);
	c.anchor.clear();
	if (w.size() > 1 && !w.back().empty() && w.back()[0] == '#') {
		c.anchor = w.back().substr(1);
		w.pop_back();
		if (!anchor_text(c.anchor))
			return false;
	}
	const op_name *o = op_by_name(w[0]);
	if (!o || w.size() != (o->has_value ? 3u : 2u))
		return false;
	c.op = o->op;
	c.value.clear();
	return decode(w[1], c.path) && !c.path.empty() && (!o->has_value || decode(w[2], c.value));
}

int read_all(int fd, std::string &text)
{
	if (lseek(fd, 0, SEEK_SET) < 0)
		return errno;
	return fd_read_rest(fd, text);
}

} // namespace

const char *pending_op_name(pending_op op)
{
	return op_entry(op).name;
}

namespace {

/* The caller's own, and writable by no one else. */
bool owned_privately(const struct stat &st)
{
	return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/* 0, ENOENT when there is none, or why it is not used.  A link is not
 * followed: a planted one could lead anywhere. */
int dir_check(const std::string &dir)
{
	struct stat st;
	if (lstat(dir.c_str(), &st) < 0)
		return errno;
	if (!S_ISDIR(st.st_mode))
		return S_ISLNK(st.st_mode) ? PENDING_FOREIGN_DIR : ENOTDIR;
	return owned_privately(st) ? 0 : PENDING_FOREIGN_DIR;
}

int file_check(int fd)
{
	struct stat st;
	if (fstat(fd, &st) < 0)
		return errno;
	return S_ISREG(st.st_mode) && owned_privately(st) ? 0 : PENDING_FOREIGN_FILE;
}

} // namespace

const char *pending_error_text(int err)
{
	switch (err) {
	case PENDING_FOREIGN_DIR:
		return "save directory not used: it must be a directory of your own that no one else can write";
	case PENDING_FOREIGN_FILE:
		return "pending changes not used: the file must be your own and no one else may write it";
	}
	return strerror(err);
}

int pending_dir_make(const std::string &dir)
{
	if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST)
		return errno;
	return dir_check(dir);
}

int pending_open(pending_file &pf, const std::string &dir, const std::string &package, pending_lock how)
{
	bool create = how == PENDING_APPEND;
	pf.path = dir + "/" + package;
	pf.fd = -1;
	/* values may be keys: the file is private, and a link planted in
	 * the save directory is not followed */
	int flags = (how == PENDING_SHARED ? O_RDONLY : O_RDWR | O_APPEND) | O_CLOEXEC | O_NOFOLLOW |
		    (create ? O_CREAT : 0);
	if (int err = dir_check(dir))
		return !create && err == ENOENT ? 0 : err;
	for (;;) {
		int fd = open(pf.path.c_str(), flags, 0600);
		if (fd < 0)
			return !create && errno == ENOENT ? 0 : errno;
		/* checked before anything is read from it or written to it */
		if (int err = file_check(fd)) {
			close(fd);
			return err;
		}
		struct stat st;
		bool current = false;
		int err = lock_current(fd, pf.path.c_str(), how == PENDING_SHARED ? LOCK_SH : LOCK_EX, st, current);
		if (err) {
			close(fd);
			return err;
		}
		if (current) {
			pf.fd = fd;
			pf.exclusive = how != PENDING_SHARED;
			return 0;
		}
		/* committed and removed while we waited */
		close(fd);
	}
}

void pending_close(pending_file &pf)
{
	if (pf.fd >= 0)
		close(pf.fd);
	pf.fd = -1;
}

namespace {

/* Reads the file's lines in order; a line that does not read stops the
 * reading with EBADMSG unless skipped takes its number. */
int read_lines(const pending_file &pf, std::vector<pending_change> &out, int *bad_line,
	       std::vector<int> *skipped, bool *torn)
{
	out.clear();
	*torn = false;
	if (pf.fd < 0)
		return 0;
	std::string text;
	int err = read_all(pf.fd, text);
	int line_no = 0;
	size_t i = 0;
	while (!err && i < text.size()) {
		size_t nl = text.find('\n', i);
		line_no++;
		if (nl == std::string::npos) {
			*torn = true;
			if (pf.exclusive && ftruncate(pf.fd, (off_t)i) < 0)
				err = errno;
			break;
		}
		pending_change c;
		if (parse_line(text.substr(i, nl - i), c)) {
			out.push_back(std::move(c));
		} else if (skipped) {
			skipped->push_back(line_no);
		} else {
			*bad_line = line_no;
			err = EBADMSG;
		}
		i = nl + 1;
	}
	wipe_text(text);
	return err;
}

} // namespace

int pending_read(const pending_file &pf, std::vector<pending_change> &out, int *bad_line, bool *torn)
{
	return read_lines(pf, out, bad_line, nullptr, torn);
}

int pending_read_readable(const pending_file &pf, std::vector<pending_change> &out, std::vector<int> &skipped,
			  bool *torn)
{
	int bad_line = 0;
	skipped.clear();
	return read_lines(pf, out, &bad_line, &skipped, torn);
}

int pending_append(const pending_file &pf, const pending_change &c)
{
	const op_name &o = op_entry(c.op);
	std::string line = std::string(o.name) + " " + encode(c.path);
	if (o.has_value)
		line.append(" ").append(encode(c.value));
	if (!c.anchor.empty())
		line += " #" + c.anchor;
	line += '\n';
	/* one write with O_APPEND, under the lock */
	return fd_write_all(pf.fd, line);
}

int pending_remove(const pending_file &pf)
{
	return unlink(pf.path.c_str()) < 0 && errno != ENOENT ? errno : 0;
}

int pending_packages(const std::string &dir, std::vector<std::string> &names)
{
	names.clear();
	if (int err = dir_check(dir))
		return err == ENOENT ? 0 : err;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return errno == ENOENT ? 0 : errno;
	int err;
	while (struct dirent *de = dir_next(d, &err))
		if (valid_package_name(de->d_name))
			names.push_back(de->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	return err;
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

uint64_t section_digest(uci_section *s)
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
	return h;
}

} // namespace

std::string pending_anchor(uci_section *s)
{
	char text[48];
	snprintf(text, sizeof text, "%d:%016llx", uci_section_count(s->package, s->type),
		 (unsigned long long)section_digest(s));
	return text;
}

bool pending_anchor_holds(uci_section *s, const std::string &anchor)
{
	int count = -1;
	unsigned long long digest = 0;
	if (sscanf(anchor.c_str(), "%d:%llx", &count, &digest) != 2)
		return false;
	if (section_digest(s) == digest)
		return true;
	uci_element *e;
	uci_foreach_element(&s->package->sections, e) {
		uci_section *other = uci_to_section(e);
		if (!strcmp(other->type, s->type) && section_digest(other) == digest)
			return false;
	}
	return uci_section_count(s->package, s->type) == count;
}
