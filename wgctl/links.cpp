// WireGuard links over rtnetlink: listing, creation and deletion.
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

namespace {

constexpr char wireguard_kind[] = "wireguard";

struct name_list {
	char *buffer;
	char *pending_name;
	bool is_wireguard;
	size_t capacity;
	size_t length;
};

bool attr_str_equals(const struct nlattr *attr, const char *text)
{
	const char *payload = mnl_attr_get_str(attr);
	const size_t len = strnlen(payload, mnl_attr_get_payload_len(attr));
	return len == strlen(text) && memcmp(payload, text, len) == 0;
}

// Netlink header and a cleared ifinfomsg (AF_UNSPEC, no index: links are
// named by IFLA_IFNAME).
struct nlmsghdr *put_link_request(void *buf, uint16_t type, uint16_t flags, uint32_t seq)
{
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = flags;
	nlh->nlmsg_seq = seq;
	mnl_nlmsg_put_extra_header(nlh, sizeof(struct ifinfomsg));
	return nlh;
}

int link_exchange(struct mnl_socket *nl, void *buf, size_t size, const char *name, bool create)
{
	const uint32_t seq = static_cast<uint32_t>(time(nullptr));
	const uint16_t flags = NLM_F_REQUEST | NLM_F_ACK | (create ? NLM_F_CREATE | NLM_F_EXCL : 0);
	struct nlmsghdr *nlh = put_link_request(buf, create ? RTM_NEWLINK : RTM_DELLINK, flags, seq);

	// The name is the caller's: a text longer than the buffer must not run
	// over it.  The kernel refuses anything beyond 15 characters anyway.
	if (!mnl_attr_put_strz_check(nlh, size, IFLA_IFNAME, name))
		return -ENAMETOOLONG;
	struct nlattr *linkinfo = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
	mnl_attr_put_strz(nlh, IFLA_INFO_KIND, wireguard_kind);
	mnl_attr_nest_end(nlh, linkinfo);

	if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
		return wgctl_failure(EIO);
	const ssize_t n = wgctl_recv(nl, buf, size);
	if (n < 0)
		return wgctl_failure(EIO);
	// The acknowledgement must be in this one datagram; nothing else is read.
	if (mnl_cb_run(buf, static_cast<size_t>(n), seq, mnl_socket_get_portid(nl), nullptr, nullptr) < 0)
		return wgctl_failure(EIO);
	return 0;
}

int link_add_del(const char *name, bool create)
{
	const size_t size = wgctl_buffer_size();
	void *buf = calloc(1, size);
	if (!buf) {
		errno = ENOMEM;
		return -ENOMEM;
	}
	int result;
	struct mnl_socket *nl = wgctl_socket_open(NETLINK_ROUTE);
	if (!nl)
		result = wgctl_failure(EIO);
	else
		result = link_exchange(nl, buf, size, name, create);
	if (nl)
		mnl_socket_close(nl);
	free(buf);
	errno = -result;
	return result;
}

void release_pending(struct name_list *list)
{
	free(list->pending_name);
	list->pending_name = nullptr;
	list->is_wireguard = false;
}

int name_list_grow(struct name_list *list, size_t len)
{
	const size_t wanted = list->capacity + len + 1;
	const size_t capacity = wanted > 2 * list->capacity ? wanted : 2 * list->capacity;
	auto *grown = static_cast<char *>(realloc(list->buffer, capacity));
	if (!grown) {
		if (errno > 0)
			return -errno;
		errno = ENOMEM;
		return MNL_CB_ERROR;
	}
	// Everything past the names stays zero, so the list is always terminated.
	memset(grown + list->capacity, 0, capacity - list->capacity);
	list->buffer = grown;
	list->capacity = capacity;
	return MNL_CB_OK;
}

// Moves the pending name into the list; a name is copied only while it is
// strictly shorter than the free space, so a zero always follows the last one.
int name_list_append(struct name_list *list)
{
	const size_t len = strlen(list->pending_name) + 1;
	int result = MNL_CB_OK;

	if (len > 1) {
		if (len >= list->capacity - list->length)
			result = name_list_grow(list, len);
		if (result == MNL_CB_OK) {
			memcpy(list->buffer + list->length, list->pending_name, len);
			list->length += len;
		}
	}
	release_pending(list);
	return result;
}

int link_info_cb(const struct nlattr *attr, void *data)
{
	auto *list = static_cast<struct name_list *>(data);
	if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && attr_str_equals(attr, wireguard_kind))
		list->is_wireguard = true;
	return MNL_CB_OK;
}

int link_attr_cb(const struct nlattr *attr, void *data)
{
	auto *list = static_cast<struct name_list *>(data);

	switch (mnl_attr_get_type(attr)) {
	case IFLA_LINKINFO:
		return mnl_attr_parse_nested(attr, link_info_cb, list);
	case IFLA_IFNAME:
		// Bounded by the payload: the kernel's text need not end inside it.
		// A second name in one message replaces the first without losing it.
		free(list->pending_name);
		list->pending_name = strndup(mnl_attr_get_str(attr), mnl_attr_get_payload_len(attr));
		if (!list->pending_name) {
			// Leaving the link out would hand back a listing that looks
			// whole and is not, so the listing fails as a whole.  The
			// cause is set here: a stale EINTR would pass for an
			// interrupted dump and end the listing "successfully".
			errno = ENOMEM;
			return MNL_CB_ERROR;
		}
		return MNL_CB_OK;
	default:
		return MNL_CB_OK;
	}
}

// Returns MNL_CB_OK + 1 for a link message, which the caller reads as "the
// dump goes on: receive again"; the dump's NLMSG_DONE never comes here, as
// libmnl's own handler for it stops the run with 0.
int link_dump_cb(const struct nlmsghdr *nlh, void *data)
{
	auto *list = static_cast<struct name_list *>(data);

	list->pending_name = nullptr;
	list->is_wireguard = false;
	int result = mnl_attr_parse(nlh, sizeof(struct ifinfomsg), link_attr_cb, list);
	if (result != MNL_CB_OK) {
		release_pending(list);
		return result;
	}
	if (list->is_wireguard && list->pending_name)
		result = name_list_append(list);
	else
		release_pending(list);
	if (result < 0)
		return result;
	return MNL_CB_OK + 1;
}

int link_dump(struct mnl_socket *nl, void *buf, size_t size, struct name_list *list)
{
	const uint32_t seq = static_cast<uint32_t>(time(nullptr));
	const uint32_t portid = mnl_socket_get_portid(nl);
	struct nlmsghdr *nlh = put_link_request(buf, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq);

	if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
		return wgctl_failure(EIO);
	for (;;) {
		const ssize_t n = wgctl_recv(nl, buf, size);
		if (n < 0)
			return wgctl_failure(EIO);
		const int run = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, link_dump_cb, list);
		if (run < 0)
			// The set of links changed under the dump: what was gathered
			// is still a listing of real links.
			return errno == EINTR ? 0 : wgctl_failure(EIO);
		if (run != MNL_CB_OK + 1)
			return 0;
	}
}

} // namespace

extern "C" WG_API char *wg_list_device_names(void)
{
	const size_t size = wgctl_buffer_size();
	struct name_list list = {};
	list.capacity = size;
	list.buffer = static_cast<char *>(calloc(1, size));
	if (!list.buffer) {
		errno = ENOMEM;
		return nullptr;
	}

	int result;
	struct mnl_socket *nl = nullptr;
	void *buf = calloc(1, size);
	if (!buf)
		result = -ENOMEM;
	else if (!(nl = wgctl_socket_open(NETLINK_ROUTE)))
		result = wgctl_failure(EIO);
	else
		result = link_dump(nl, buf, size, &list);

	if (nl)
		mnl_socket_close(nl);
	free(buf);
	free(list.pending_name);
	errno = -result;
	if (result) {
		free(list.buffer);
		return nullptr;
	}
	return list.buffer;
}

extern "C" WG_API int wg_add_device(const char *device_name)
{
	return link_add_del(device_name, true);
}

extern "C" WG_API int wg_del_device(const char *device_name)
{
	return link_add_del(device_name, false);
}
