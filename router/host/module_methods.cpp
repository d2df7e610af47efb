/* Reading a loaded module's exported functions from its dynamic section.
 *
 * dlsym alone cannot tell a method from a name the module merely links to
 * (it searches the module's dependencies too), so the list comes from the
 * module's own symbol table as the loader mapped it.  That also works for
 * libraries stripped of their section headers, as firmware images are. */
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "module_methods.h"

namespace {

struct refusal {
	const char *name;
	bool prefix;
	const char *why;
};

/* Exported, but not of the method shape: calling one with two JSON objects
 * would hand it garbage. */
constexpr refusal refusals[] = {
	{ "set_lan_ip", false, "takes an address text, it is not a remote-call method" },
	{ "wg_", true, "belongs to the device library, it is not a remote-call method" },
	{ "_", true, "is reserved for the toolchain, it is not a remote-call method" },
};

struct dyn_tables {
	const ElfW(Sym) *symtab;
	const char *strtab;
	size_t strsz;
	const uint32_t *hash;
	const uint32_t *gnu_hash;
};

/* Most ports relocate these entries in place when loading; those with a
 * read-only dynamic section leave them as offsets from the load base. */
const void *dyn_ptr(const struct link_map *map, ElfW(Addr) ptr)
{
	return (const void *)(ptr < map->l_addr ? map->l_addr + ptr : ptr);
}

dyn_tables read_dynamic(const struct link_map *map)
{
	dyn_tables t = {};
	for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++) {
		switch (d->d_tag) {
		case DT_SYMTAB:
			t.symtab = (const ElfW(Sym) *)dyn_ptr(map, d->d_un.d_ptr);
			break;
		case DT_STRTAB:
			t.strtab = (const char *)dyn_ptr(map, d->d_un.d_ptr);
			break;
		case DT_STRSZ:
			t.strsz = d->d_un.d_val;
			break;
		case DT_HASH:
			t.hash = (const uint32_t *)dyn_ptr(map, d->d_un.d_ptr);
			break;
		case DT_GNU_HASH:
			t.gnu_hash = (const uint32_t *)dyn_ptr(map, d->d_un.d_ptr);
			break;
		}
	}
	return t;
}

/* The dynamic section does not state how many symbols there are; the hash
 * tables imply it.  In the GNU table, the highest symbol any bucket starts
 * at, followed along its chain to the entry marked last, is the final one. */
size_t gnu_hash_symbol_count(const uint32_t *h)
{
	uint32_t nbuckets = h[0], symoffset = h[1], bloom_words = h[2];
	const uint32_t *buckets = (const uint32_t *)((const ElfW(Addr) *)(h + 4) + bloom_words);
	const uint32_t *chain = buckets + nbuckets;
	uint32_t last = 0;
	for (uint32_t b = 0; b < nbuckets; b++) {
		if (buckets[b] > last)
			last = buckets[b];
	}
	if (last < symoffset)
		return symoffset;
	while (!(chain[last - symoffset] & 1))
		last++;
	return (size_t)last + 1;
}

size_t symbol_count(const dyn_tables &t)
{
	if (t.gnu_hash)
		return gnu_hash_symbol_count(t.gnu_hash);
	if (t.hash)
		return t.hash[1];	/* nchain: one entry per symbol */
	return 0;
}

bool is_exported_function(const dyn_tables &t, const ElfW(Sym) *s)
{
	unsigned type = ELF64_ST_TYPE(s->st_info), bind = ELF64_ST_BIND(s->st_info);
	if (s->st_shndx == SHN_UNDEF || s->st_name == 0 || s->st_name >= t.strsz)
		return false;
	if (type != STT_FUNC && type != STT_GNU_IFUNC)
		return false;
	if (bind != STB_GLOBAL && bind != STB_WEAK)
		return false;
	return ELF64_ST_VISIBILITY(s->st_other) == STV_DEFAULT;
}

int compare_names(const void *a, const void *b)
{
	return strcmp(*(const char *const *)a, *(const char *const *)b);
}

} // namespace

const char *method_refusal(const char *name)
{
	for (const refusal &r : refusals) {
		size_t len = strlen(r.name);
		if (r.prefix ? strncmp(name, r.name, len) == 0 : strcmp(name, r.name) == 0)
			return r.why;
	}
	return nullptr;
}

int module_list_methods(void *handle, struct method_list *list)
{
	list->names = nullptr;
	list->count = 0;
	struct link_map *map = nullptr;
	if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
		return -EINVAL;
	dyn_tables t = read_dynamic(map);
	if (!t.symtab || !t.strtab)
		return -ENOEXEC;
	size_t total = symbol_count(t);
	if (total == 0)
		return 0;
	const char **names = (const char **)calloc(total, sizeof *names);
	if (!names)
		return -ENOMEM;
	size_t n = 0;
	for (size_t i = 0; i < total; i++) {
		const ElfW(Sym) *s = &t.symtab[i];
		if (!is_exported_function(t, s))
			continue;
		const char *name = t.strtab + s->st_name;
		if (!method_refusal(name))
			names[n++] = name;
	}
	qsort(names, n, sizeof *names, compare_names);
	list->names = names;
	list->count = n;
	return 0;
}
