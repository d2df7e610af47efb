#include "doubles.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "qn_utils.h"
#include "qnuci.h"

namespace doubles {

script plan;
std::vector<std::string> events;

namespace {

std::map<const void *, std::string> handle_names;
int handles_opened = 0;
/* The real store calls its own entry points; only the module's calls count. */
int store_depth = 0;

struct depth_guard {
	bool outer;
	// The post-increment hands back the old depth: the outermost call sees 0 and is outer, while a
	// call the store makes inside it sees 1 and is not.
	depth_guard() : outer(store_depth++ == 0) {}
	~depth_guard() { store_depth--; }
};

void record(const std::string &e, const depth_guard &g)
{
	if (g.outer)
		events.push_back(e);
}

/* The recorder's calls join the store's in the one log; the store may sync
 * as part of a commit, and only the module's own syncs count. */
void record_call(const command_recorder::call &c)
{
	if (c.what == command_recorder::kind::sync && store_depth != 0)
		return;
	events.push_back(command_recorder::text_of(c));
}

/* The store passes NULL names through its own calls (a section set has no
 * option); record them readably instead of reading through them. */
std::string text(const char *s)
{
	return s ? s : "(null)";
}

std::string name_of(const void *ctx)
{
	auto it = handle_names.find(ctx);
	return it == handle_names.end() ? "h?" : it->second;
}

// RTLD_NEXT searches the libraries loaded after this object, so the lookup finds the real function
// rather than the double of the same name, which would recurse.
template <typename F> F next_symbol(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

void reset()
{
	plan = script{};
	events.clear();
	handle_names.clear();
	handles_opened = 0;
	command_recorder::answer_with(&plan);
	command_recorder::record_to(record_call);
}

std::vector<std::string> only(std::initializer_list<const char *> prefixes)
{
	std::vector<std::string> out;
	for (const std::string &e : events) {
		for (const char *p : prefixes) {
			// Matches at position 0 only: "set" picks "set h1 ..." but not "uci_set h1 ...".
			if (e.rfind(p, 0) == 0) {
				out.push_back(e);
				// An event that fits two prefixes is still listed once.
				break;
			}
		}
	}
	return out;
}

quiet::quiet()
{
	// With the depth already above 0, no guard created meanwhile is outer, so nothing is recorded
	// and no handle number is used up.
	store_depth++;
}

quiet::~quiet()
{
	store_depth--;
}

} // namespace doubles

using namespace doubles;

/* The real store's entry point that a double passes its call on to. */
#define REAL(fn) next_symbol<decltype(&fn)>(#fn)

extern "C" {

struct uci_context *qnuci_init(void)
{
	depth_guard g;
	if (plan.store_fails) {
		record("init NULL", g);
		return nullptr;
	}
	uci_context *ctx = REAL(qnuci_init)();
	// Only handles opened by the module get a number. The count is not lowered on free, so a
	// second handle shows as h2 even after h1 is closed.
	if (g.outer && ctx)
		handle_names[ctx] = std::string("h").append(std::to_string(++handles_opened));
	record("init " + name_of(ctx), g);
	return ctx;
}

void qnuci_free(struct uci_context *ctx)
{
	depth_guard g;
	record("free " + name_of(ctx), g);
	// Dropped before the real free, because the allocator may give a later handle the same
	// address.
	handle_names.erase(ctx);
	REAL(qnuci_free)(ctx);
}

int qnuci_set(struct uci_context *ctx, const char *path, const char *value)
{
	depth_guard g;
	record("set " + name_of(ctx) + " " + path + "=" + value, g);
	return REAL(qnuci_set)(ctx, path, value);
}

int qnuci_add_list(struct uci_context *ctx, const char *path, const char *value)
{
	depth_guard g;
	record("add_list " + name_of(ctx) + " " + path + "+=" + value, g);
	return REAL(qnuci_add_list)(ctx, path, value);
}

int qnuci_delete(struct uci_context *ctx, const char *path)
{
	depth_guard g;
	record("delete " + name_of(ctx) + " " + path, g);
	return REAL(qnuci_delete)(ctx, path);
}

int qnuci_section_count(struct uci_context *ctx, const char *path)
{
	depth_guard g;
	record("count " + name_of(ctx) + " " + path, g);
	return REAL(qnuci_section_count)(ctx, path);
}

int qnuci_commit(struct uci_context *ctx, const char *package)
{
	depth_guard g;
	record("commit " + name_of(ctx) + " " + package, g);
	if (plan.refused_commits.count(package) || plan.refused_commits.count(name_of(ctx) + " " + package))
		return plan.refusal;
	return REAL(qnuci_commit)(ctx, package);
}

/* The router's library as its contract has it: texts for 11, 12, 13, 35 and
 * 36 only, and for any other number none at all. */
const char *gen_err_msg(int err)
{
	static const int listed[] = { 11, 12, 13, 35, 36 };
	for (int n : listed) {
		if (n == err)
			return REAL(gen_err_msg)(err);
	}
	return nullptr;
}

/* The plan's interface addresses, in one block that freeifaddrs releases. */
int getifaddrs(struct ifaddrs **out)
{
	struct node {
		ifaddrs entry;
		sockaddr_storage addr;
		char name[32];
	};
	const auto &want = plan.interface_addresses;
	node *nodes = static_cast<node *>(calloc(want.size() + 1, sizeof(node)));
	if (!nodes)
		return -1;
	for (size_t i = 0; i < want.size(); i++) {
		node &n = nodes[i];
		snprintf(n.name, sizeof n.name, "%s", want[i].first.c_str());
		auto *v4 = reinterpret_cast<sockaddr_in *>(&n.addr);
		auto *v6 = reinterpret_cast<sockaddr_in6 *>(&n.addr);
		if (inet_pton(AF_INET, want[i].second.c_str(), &v4->sin_addr) == 1)
			v4->sin_family = AF_INET;
		else if (inet_pton(AF_INET6, want[i].second.c_str(), &v6->sin6_addr) == 1)
			v6->sin6_family = AF_INET6;
		n.entry.ifa_name = n.name;
		n.entry.ifa_addr = reinterpret_cast<sockaddr *>(&n.addr);
		n.entry.ifa_next = i + 1 < want.size() ? &nodes[i + 1].entry : nullptr;
	}
	*out = want.empty() ? nullptr : &nodes[0].entry;
	if (want.empty())
		free(nodes);
	return 0;
}

void freeifaddrs(struct ifaddrs *list)
{
	free(list);
}

int uci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
		    struct uci_section **res)
{
	depth_guard g;
	record("add_section " + name_of(ctx) + " " + type, g);
	if (g.outer && --plan.failing_add_section == 0)
		return UCI_ERR_MEM;
	return REAL(uci_add_section)(ctx, p, type, res);
}

int uci_set(struct uci_context *ctx, struct uci_ptr *ptr)
{
	depth_guard g;
	record("uci_set " + name_of(ctx) + " " + text(ptr->option) + "=" + text(ptr->value), g);
	return REAL(uci_set)(ctx, ptr);
}

int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr)
{
	depth_guard g;
	record("uci_add_list " + name_of(ctx) + " " + text(ptr->option) + "+=" + text(ptr->value), g);
	return REAL(uci_add_list)(ctx, ptr);
}

/* Only the store calls fsync: on the new file of a package it is about to
 * rename into place, which it names ".PACKAGE.new-XXXXXX", and on the
 * directory once the file is renamed. */
int fsync(int fd)
{
	char link[64], target[PATH_MAX];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	// readlink adds no terminator, so one byte is kept back for the '\0' written below.
	ssize_t n = readlink(link, target, sizeof target - 1);
	struct stat st;
	if (plan.failing_dir_fsync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
		errno = EIO;
		return -1;
	}
	if (n > 0) {
		target[n] = '\0';
		const char *slash = strrchr(target, '/');
		std::string base = slash ? slash + 1 : target;
		for (const std::string &p : plan.failing_fsyncs) {
			// For the package "qn_s2s" this matches a name such as ".qn_s2s.new-Ab12Cd".
			if (base.rfind("." + p + ".new-", 0) == 0) {
				errno = EIO;
				return -1;
			}
		}
	}
	// The raw system call is used because calling fsync here would enter this double again.
	return (int)syscall(SYS_fsync, fd);
}

} // extern "C"
