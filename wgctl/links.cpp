/* WireGuard links over rtnetlink: listing, creation and deletion. */
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

namespace {

constexpr char wireguard_kind[] = "wireguard";

/* The listing so far, and what the link message being read has shown: its
 * name, where it lies in the reply (it is copied only once the message
 * proves to be a WireGuard link), and its kind. */
struct name_list {
	char *buffer;
	size_t capacity;
	size_t length;
	const char *name;
	size_t name_len;
	bool is_wireguard;
};

bool attr_str_equals(const struct nlattr *attr, const char *text)
{
	const size_t len = wgctl_attr_text_len(attr);
	return len == strlen(text) && memcmp(mnl_attr_get_payload(attr), text, len) == 0;
}

/* The header and a cleared ifinfomsg (AF_UNSPEC, no index: links are
 * named by IFLA_IFNAME). */
struct nlmsghdr *put_link_request(uint8_t *buf, uint16_t type, uint16_t flags)
{
	struct nlmsghdr *nlh = nl_request_put(buf, type, flags);
	mnl_nlmsg_put_extra_header(nlh, sizeof(struct ifinfomsg));
	return nlh;
}

/* One rtnetlink conversation: `talk` gets a buffer and a bound socket, and
 * both are released whatever it answers.  0 or -errno. */
using route_talk = int (*)(struct mnl_socket *nl, uint8_t *buf, void *data);

int route_exchange(route_talk talk, void *data)
{
	uint8_t *buf = nl_buffer_new();
	struct mnl_socket *nl = nullptr;
	int result = buf ? nl_socket_open(&nl, NETLINK_ROUTE) : -ENOMEM;
	if (!result) {
		result = talk(nl, buf, data);
		mnl_socket_close(nl);
	}
	nl_buffer_free(buf);
	return result;
}

/* ---- creation and deletion ---- */

struct link_change {
	const char *name;
	bool create;
};

/* One request, one datagram back: the acknowledgement must be in it, and
 * nothing else is read.  The request names the kind for deletion too, as
 * it does for creation.  0 or -errno. */
int link_add_del_talk(struct mnl_socket *nl, uint8_t *buf, void *data)
{
	const auto *change = static_cast<const struct link_change *>(data);
	const uint16_t flags = NLM_F_REQUEST | NLM_F_ACK | (change->create ? NLM_F_CREATE | NLM_F_EXCL : 0);
	struct nlmsghdr *nlh = put_link_request(buf, change->create ? RTM_NEWLINK : RTM_DELLINK, flags);
	/* A checked name of at most IFNAMSIZ - 1 characters: the request is a
	 * few dozen bytes and always fits. */
	mnl_attr_put_strz(nlh, IFLA_IFNAME, change->name);
	struct nlattr *linkinfo = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
	mnl_attr_put_strz(nlh, IFLA_INFO_KIND, wireguard_kind);
	mnl_attr_nest_end(nlh, linkinfo);

	int result = nl_send(nl, nlh);
	if (!result) {
		const struct nl_replies replies = {nlh->nlmsg_seq, mnl_socket_get_portid(nl), nullptr, nullptr};
		result = nl_recv_run_once(nl, buf, &replies);
	}
	return result < 0 ? result : 0;
}

int link_add_del(const char *name, bool create)
{
	const int refused = wgctl_name_check(name);
	if (refused)
		return refused;
	struct link_change change = {name, create};
	return route_exchange(link_add_del_talk, &change);
}

/* ---- listing ---- */

bool name_list_grow(struct name_list *list, size_t len)
{
	const size_t wanted = list->capacity + len + 1;
	const size_t capacity = wanted > 2 * list->capacity ? wanted : 2 * list->capacity;
	auto *grown = static_cast<char *>(realloc(list->buffer, capacity));
	if (!grown)
		return false;
	/* Everything past the names stays zero, so the list is always terminated. */
	memset(grown + list->capacity, 0, capacity - list->capacity);
	list->buffer = grown;
	list->capacity = capacity;
	return true;
}

/* Copies the message's name into the list with its zero.  A name is copied
 * only while it is strictly shorter than the free space, so a zero always
 * follows the last one.  false, with errno ENOMEM, when the list could not
 * grow: a listing that lacks a link would pass for the whole set. */
bool name_list_append(struct name_list *list)
{
	const size_t len = list->name_len + 1;
	if (len >= list->capacity - list->length && !name_list_grow(list, len)) {
		errno = ENOMEM;
		return false;
	}
	memcpy(list->buffer + list->length, list->name, list->name_len);
	list->buffer[list->length + list->name_len] = '\0';
	list->length += len;
	return true;
}

int link_info_cb(const struct nlattr *attr, void *data)
{
	auto *list = static_cast<struct name_list *>(data);
	if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && attr_str_equals(attr, wireguard_kind))
		list->is_wireguard = true;
	return MNL_CB_OK;
}

/* A second name in one message replaces the first. */
int link_attr_cb(const struct nlattr *attr, void *data)
{
	auto *list = static_cast<struct name_list *>(data);

	switch (mnl_attr_get_type(attr)) {
	case IFLA_LINKINFO:
		return mnl_attr_parse_nested(attr, link_info_cb, list);
	case IFLA_IFNAME:
		list->name = static_cast<const char *>(mnl_attr_get_payload(attr));
		list->name_len = wgctl_attr_text_len(attr);
		return MNL_CB_OK;
	default:
		return MNL_CB_OK;
	}
}

/* One link message of the dump: its name joins the list when its kind is
 * WireGuard and the name is not empty.  The dump's NLMSG_DONE never comes
 * here; the control table ends the run on it. */
int link_dump_cb(const struct nlmsghdr *nlh, void *data)
{
	auto *list = static_cast<struct name_list *>(data);

	list->name = nullptr;
	list->name_len = 0;
	list->is_wireguard = false;
	const int result = mnl_attr_parse(nlh, sizeof(struct ifinfomsg), link_attr_cb, list);
	if (result != MNL_CB_OK || !list->is_wireguard || !list->name_len)
		return result;
	return name_list_append(list) ? MNL_CB_OK : MNL_CB_ERROR;
}

/* The dump's request and its replies into the list: 0 or -errno. */
int link_dump_talk(struct mnl_socket *nl, uint8_t *buf, void *data)
{
	struct nlmsghdr *nlh = put_link_request(buf, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	int result = nl_send(nl, nlh);
	if (!result) {
		const struct nl_replies replies = {nlh->nlmsg_seq, mnl_socket_get_portid(nl), link_dump_cb, data};
		result = nl_recv_run(nl, buf, &replies);
	}
	/* The set of links changed under the dump: what was gathered is still
	 * a listing of real links. */
	return result == -EINTR ? 0 : result;
}

} // namespace

extern "C" WG_API char *wg_list_device_names(void)
{
	struct name_list list = {};
	list.capacity = wgctl_buffer_size();
	list.buffer = static_cast<char *>(calloc(1, list.capacity));
	const int result = list.buffer ? route_exchange(link_dump_talk, &list) : -ENOMEM;
	if (result) {
		free(list.buffer);
		list.buffer = nullptr;
	}
	errno = -result;
	return list.buffer;
}

extern "C" WG_API int wg_add_device(const char *device_name)
{
	const int result = link_add_del(device_name, true);
	errno = -result;
	return result;
}

extern "C" WG_API int wg_del_device(const char *device_name)
{
	const int result = link_add_del(device_name, false);
	errno = -result;
	return result;
}
