/* Formatting of the status that "wg show IFACE" prints (see wg_format.h). */
#include "wg_format.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>

namespace {

std::string key_text(const wg_key_bytes key)
{
	wg_key_text text;
	wg_key_to_base64(text, key);
	return text;
}

std::string allowed_ip_text(const wg_allowed_ip_rec &a)
{
	char buf[INET6_ADDRSTRLEN] = "?";
	if (a.family == AF_INET)
		inet_ntop(AF_INET, &a.ip4, buf, sizeof buf);
	else if (a.family == AF_INET6)
		inet_ntop(AF_INET6, &a.ip6, buf, sizeof buf);
	return std::string(buf) + "/" + std::to_string(a.cidr);
}

std::string allowed_ips_line(const wg_peer_rec &p)
{
	if (!p.first_allowed_ip)
		return "(none)";
	std::string s;
	for (const wg_allowed_ip_rec *a = p.first_allowed_ip; a; a = a->next_allowed_ip) {
		if (!s.empty())
			s += ", ";
		s += allowed_ip_text(*a);
	}
	return s;
}

std::string handshake_line(const wg_peer_rec &p, time_t now)
{
	int64_t at = p.last_handshake_time.tv_sec;
	if (at <= 0)
		return "";
	if (at >= now)
		return "  latest handshake: now\n";
	return "  latest handshake: " + wg_format_duration(static_cast<uint64_t>(now - at)) + " ago\n";
}

void format_interface(const wg_device_rec &dev, std::string *out)
{
	*out += "interface: " + std::string(dev.name, strnlen(dev.name, sizeof dev.name)) + "\n";
	if (dev.flags & DEV_HAS_PUBLIC_KEY)
		*out += "  public key: " + key_text(dev.public_key) + "\n";
	if (dev.flags & DEV_HAS_PRIVATE_KEY)
		*out += "  private key: (hidden)\n";
	if (dev.listen_port)
		*out += "  listening port: " + std::to_string(dev.listen_port) + "\n";
	if (dev.fwmark) {
		char mark[16];
		std::snprintf(mark, sizeof mark, "0x%x", dev.fwmark);
		*out += std::string("  fwmark: ") + mark + "\n";
	}
}

void format_peer(const wg_peer_rec &p, time_t now, std::string *out)
{
	*out += "\npeer: " + key_text(p.public_key) + "\n";
	if (p.flags & PEER_HAS_PRESHARED_KEY)
		*out += "  preshared key: (hidden)\n";
	std::string ep = wg_format_endpoint(p.endpoint);
	if (!ep.empty())
		*out += "  endpoint: " + ep + "\n";
	*out += "  allowed ips: " + allowed_ips_line(p) + "\n";
	*out += handshake_line(p, now);
	if (p.rx_bytes || p.tx_bytes)
		*out += "  transfer: " + wg_format_bytes(p.rx_bytes) + " received, " + wg_format_bytes(p.tx_bytes) +
			" sent\n";
	if (p.keepalive_interval)
		*out += "  persistent keepalive: every " + wg_format_duration(p.keepalive_interval) + "\n";
}

} // namespace

std::string wg_format_duration(uint64_t seconds)
{
	struct unit {
		uint64_t size;
		const char *name;
	};
	static constexpr unit units[] = {
		{365ULL * 24 * 3600, "year"}, {24 * 3600, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"},
	};
	if (seconds == 0)
		return "0 seconds";
	std::string s;
	for (const unit &u : units) {
		uint64_t n = seconds / u.size;
		seconds %= u.size;
		if (n == 0)
			continue;
		if (!s.empty())
			s += ", ";
		s += std::to_string(n) + " " + u.name + (n == 1 ? "" : "s");
	}
	return s;
}

std::string wg_format_bytes(uint64_t bytes)
{
	static constexpr const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
	if (bytes < 1024)
		return std::to_string(bytes) + " B";
	double v = static_cast<double>(bytes) / 1024;
	size_t i = 0;
	while (v >= 1024 && i + 1 < sizeof units / sizeof units[0]) {
		v /= 1024;
		++i;
	}
	char buf[32];
	std::snprintf(buf, sizeof buf, "%.2f %s", v, units[i]);
	return buf;
}

std::string wg_format_endpoint(const wg_endpoint_rec &ep)
{
	char host[INET6_ADDRSTRLEN];
	if (ep.addr.sa_family == AF_INET) {
		inet_ntop(AF_INET, &ep.addr4.sin_addr, host, sizeof host);
		return std::string(host) + ":" + std::to_string(ntohs(ep.addr4.sin_port));
	}
	if (ep.addr.sa_family == AF_INET6) {
		inet_ntop(AF_INET6, &ep.addr6.sin6_addr, host, sizeof host);
		std::string h = host;
		char scope[IF_NAMESIZE];
		if (ep.addr6.sin6_scope_id && if_indextoname(ep.addr6.sin6_scope_id, scope))
			h += std::string("%") + scope;
		else if (ep.addr6.sin6_scope_id)
			h.append("%").append(std::to_string(ep.addr6.sin6_scope_id));
		return "[" + h + "]:" + std::to_string(ntohs(ep.addr6.sin6_port));
	}
	return "";
}

std::string wg_format_device(const wg_device_rec &dev, time_t now)
{
	std::string out;
	format_interface(dev, &out);
	for (const wg_peer_rec *p = dev.first_peer; p; p = p->next_peer)
		format_peer(*p, now, &out);
	return out;
}
