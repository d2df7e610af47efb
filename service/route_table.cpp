/* rtnetlink dumps of routes and addresses (see route_table.h). */
#include "route_table.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

namespace {

using record_fn = int (*)(const nlmsghdr *nlh, void *data);

/* Sends one dump request of type with the family header hdr and runs every
 * answer through fn until the kernel says it is done. */
bool dump(uint16_t type, const void *hdr, size_t hdr_len, record_fn fn, void *data)
{
	mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
	if (!nl)
		return false;
	bool ok = false;
	std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
	if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0) {
		nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
		nlh->nlmsg_type = type;
		nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		unsigned seq = static_cast<unsigned>(time(nullptr));
		nlh->nlmsg_seq = seq;
		std::memcpy(mnl_nlmsg_put_extra_header(nlh, hdr_len), hdr, hdr_len);
		unsigned portid = mnl_socket_get_portid(nl);
		if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0) {
			int rc;
			do {
				ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
				if (n < 0) {
					rc = MNL_CB_ERROR;
					break;
				}
				rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, fn, data);
			} while (rc > MNL_CB_STOP);
			ok = rc == MNL_CB_STOP;
		}
	}
	int saved = errno;
	mnl_socket_close(nl);
	errno = saved;
	return ok;
}

/* The attributes of a message after its family header. */
const nlattr *first_attr(const nlmsghdr *nlh, size_t header)
{
	return static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, header));
}

bool attr_ok(const nlmsghdr *nlh, const nlattr *a)
{
	const char *tail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(nlh));
	return mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char *>(a)));
}

void copy_addr(unsigned char *to, const nlattr *a)
{
	size_t n = mnl_attr_get_payload_len(a);
	std::memcpy(to, mnl_attr_get_payload(a), n > 16 ? 16 : n);
}

std::string link_name(unsigned ifindex)
{
	char name[IF_NAMESIZE] = "";
	if (ifindex == 0 || !if_indextoname(ifindex, name))
		return "";
	return name;
}

/* A route of several next hops goes out through its first one here. */
void first_hop(const nlattr *a, route_rec *r)
{
	if (mnl_attr_get_payload_len(a) < sizeof(rtnexthop))
		return;
	const auto *nh = static_cast<const rtnexthop *>(mnl_attr_get_payload(a));
	r->dev = link_name(static_cast<unsigned>(nh->rtnh_ifindex));
	const nlattr *inner;
	const char *end = reinterpret_cast<const char *>(nh) + nh->rtnh_len;
	for (inner = reinterpret_cast<const nlattr *>(RTNH_DATA(nh));
	     mnl_attr_ok(inner, static_cast<int>(end - reinterpret_cast<const char *>(inner)));
	     inner = mnl_attr_next(inner)) {
		if (mnl_attr_get_type(inner) == RTA_GATEWAY) {
			copy_addr(r->gateway, inner);
			r->has_gateway = true;
		}
	}
}

int route_record(const nlmsghdr *nlh, void *data)
{
	const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
	route_rec r;
	r.family = rtm->rtm_family;
	r.dst_len = rtm->rtm_dst_len;
	r.protocol = rtm->rtm_protocol;
	r.tos = rtm->rtm_tos;
	r.type = rtm->rtm_type;
	unsigned table = rtm->rtm_table;
	for (const nlattr *a = first_attr(nlh, sizeof *rtm); attr_ok(nlh, a); a = mnl_attr_next(a)) {
		switch (mnl_attr_get_type(a)) {
		case RTA_TABLE:
			table = mnl_attr_get_u32(a);
			break;
		case RTA_DST:
			copy_addr(r.dst, a);
			break;
		case RTA_GATEWAY:
			copy_addr(r.gateway, a);
			r.has_gateway = true;
			break;
		case RTA_OIF:
			r.dev = link_name(mnl_attr_get_u32(a));
			break;
		case RTA_PRIORITY:
			r.metric = mnl_attr_get_u32(a);
			break;
		case RTA_MULTIPATH:
			first_hop(a, &r);
			break;
		}
	}
	/* IPv6 answers cloned routes of the cache too; they are no one's routes. */
	if (table == RT_TABLE_MAIN && !(rtm->rtm_flags & RTM_F_CLONED))
		static_cast<std::vector<route_rec> *>(data)->push_back(r);
	return MNL_CB_OK;
}

struct addr_dump {
	unsigned ifindex;
	std::vector<addr_rec> *out;
};

int addr_record(const nlmsghdr *nlh, void *data)
{
	auto *d = static_cast<addr_dump *>(data);
	const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
	if (ifa->ifa_index != d->ifindex)
		return MNL_CB_OK;
	addr_rec r;
	r.family = ifa->ifa_family;
	r.prefix_len = ifa->ifa_prefixlen;
	r.scope = ifa->ifa_scope;
	bool have_local = false;
	for (const nlattr *a = first_attr(nlh, sizeof *ifa); attr_ok(nlh, a); a = mnl_attr_next(a)) {
		/* On a point-to-point link IFA_ADDRESS is the far end's; the
		 * link's own address is IFA_LOCAL when there is one. */
		if (mnl_attr_get_type(a) == IFA_LOCAL) {
			copy_addr(r.addr, a);
			have_local = true;
		} else if (mnl_attr_get_type(a) == IFA_ADDRESS && !have_local) {
			copy_addr(r.addr, a);
		}
	}
	d->out->push_back(r);
	return MNL_CB_OK;
}

} // namespace

bool read_main_routes(std::vector<route_rec> *out)
{
	out->clear();
	for (unsigned char family : {AF_INET, AF_INET6}) {
		rtmsg rtm{};
		rtm.rtm_family = family;
		if (!dump(RTM_GETROUTE, &rtm, sizeof rtm, route_record, out))
			return false;
	}
	return true;
}

bool read_link_addresses(unsigned ifindex, std::vector<addr_rec> *out)
{
	out->clear();
	ifaddrmsg ifa{};
	ifa.ifa_family = AF_UNSPEC;
	addr_dump d{ifindex, out};
	return dump(RTM_GETADDR, &ifa, sizeof ifa, addr_record, &d);
}
