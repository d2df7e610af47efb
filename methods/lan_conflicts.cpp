/* Whether a new LAN address would clash with what the router already
 * routes elsewhere: the tunnel's own prefixes, the far sides' allowed IPs,
 * or an address another interface of this router holds (the WAN's, say).
 * Put on br-lan, any of them would take traffic from where it belongs. */
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "methods_internal.h"
#include "qn_utils.h"

namespace {

/* The LAN's own device, which may hold the address already: applying the
 * same configuration twice is no clash. */
constexpr char lan_device[] = "br-lan";

/* "ADDRESS/BITS" and more than this is no prefix anyone stores. */
constexpr size_t prefix_text_size = INET6_ADDRSTRLEN + 8;

struct prefix {
	qn_ip_addr addr;
	unsigned bits;
};

size_t address_bytes(uint32_t family)
{
	return family == QN_FAMILY_IPV4 ? 4 : 16;
}

/* "ADDRESS" (all its bits) or "ADDRESS/BITS"; false for anything else. */
bool parse_prefix(const char *text, prefix *p)
{
	size_t len = strnlen(text, prefix_text_size);
	if (len == prefix_text_size)
		return false;
	char buf[prefix_text_size];
	memcpy(buf, text, len + 1);
	char *slash = strchr(buf, '/');
	if (slash)
		*slash = '\0';
	memset(&p->addr, 0, sizeof p->addr);
	if (ip_addr_str_to_bin(buf, &p->addr) != 0)
		return false;
	unsigned most = (unsigned)address_bytes(p->addr.family) * 8;
	p->bits = most;
	if (!slash)
		return true;
	const char *digits = slash + 1;
	if (!*digits || strlen(digits) > 3)
		return false;
	p->bits = 0;
	for (const char *c = digits; *c; c++) {
		if (*c < '0' || *c > '9')
			return false;
		p->bits = p->bits * 10 + (unsigned)(*c - '0');
	}
	return p->bits <= most;
}

bool inside(const qn_ip_addr *addr, const prefix &p)
{
	if (addr->family != p.addr.family)
		return false;
	size_t whole = p.bits / 8;
	if (memcmp(addr->addr, p.addr.addr, whole) != 0)
		return false;
	unsigned rest = p.bits % 8;
	if (rest == 0)
		return true;
	uint8_t mask = (uint8_t)(0xff << (8 - rest));
	return (addr->addr[whole] & mask) == (p.addr.addr[whole] & mask);
}

/* Whether addr lies inside a prefix of the array's texts; entries that are
 * no prefix are the service's to refuse.  A default route (/0) overlaps
 * every address by design: the LAN's own route is narrower and wins, so
 * a peer that carries everything clashes with no LAN address. */
bool inside_any(const qn_ip_addr *addr, json_t *texts)
{
	size_t i;
	json_t *element;
	json_array_foreach(texts, i, element) {
		const char *text = json_string_value(element);
		prefix p;
		if (text && parse_prefix(text, &p) && p.bits > 0 && inside(addr, p))
			return true;
	}
	return false;
}

bool same_address(const qn_ip_addr *addr, const sockaddr *sa)
{
	if (addr->family == QN_FAMILY_IPV4 && sa->sa_family == AF_INET)
		return memcmp(addr->addr, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4) == 0;
	if (addr->family == QN_FAMILY_IPV6 && sa->sa_family == AF_INET6)
		return memcmp(addr->addr, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, 16) == 0;
	return false;
}

/* Whether an interface other than the LAN's holds addr now.  When the
 * interfaces cannot be listed, nothing is known to hold it. */
bool held_elsewhere(const qn_ip_addr *addr)
{
	ifaddrs *all = nullptr;
	if (getifaddrs(&all) != 0)
		return false;
	bool held = false;
	for (ifaddrs *i = all; i && !held; i = i->ifa_next)
		held = i->ifa_addr && strcmp(i->ifa_name, lan_device) != 0 && same_address(addr, i->ifa_addr);
	freeifaddrs(all);
	return held;
}

} // namespace

size_t prefix_list_count(json_t *request)
{
	return 1 + json_array_size(json_object_get(request, "peer"));
}

json_t *prefix_list(json_t *request, size_t n)
{
	if (n == 0)
		return json_object_get(json_object_get(request, "interface"), "address");
	return json_object_get(json_array_get(json_object_get(request, "peer"), n - 1), "allowed_ips");
}

bool lan_address_clashes(const qn_ip_addr *addr, json_t *request)
{
	for (size_t n = 0; n < prefix_list_count(request); n++) {
		if (inside_any(addr, prefix_list(request, n)))
			return true;
	}
	return held_elsewhere(addr);
}
