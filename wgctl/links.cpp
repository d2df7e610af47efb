// WireGuard links over rtnetlink: listing, creation and deletion.
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <net/if.h>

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

// The header and a cleared ifinfomsg (AF_UNSPEC, no index: links are
// named by IFLA_IFNAME).
struct nlmsghdr *put_link_request(uint8_t *buf, uint16_t type, uint16_t flags)
{
	struct nlmsghdr *nlh = nl_request_put(buf, type, flags);
	mnl_nlmsg_put_extra_header(nlh, sizeof(struct ifinfomsg));
	return nlh;
}

// The name and the kind.  The name is at most IFNAMSIZ - 1 characters
// (link_add_del refuses longer ones), so the whole request is a few dozen
// bytes and always fits.
void put_link_attrs(struct nlmsghdr *nlh, const char *name)
{
	mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
	struct nlattr *linkinfo = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
	mnl_attr_put_strz(nlh, IFLA_INFO_KIND, wireguard_kind);
	mnl_attr_nest_end(nlh, linkinfo);
}

// One request, one datagram back: the acknowledgement must be in it, and
// nothing else is read.  0 or -errno.
int link_exchange(struct mnl_socket *nl, uint8_t *buf, const char *name, bool create)
{
	const uint16_t flags = NLM_F_REQUEST | NLM_F_ACK | (create ? NLM_F_CREATE | NLM_F_EXCL : 0);
	struct nlmsghdr *nlh = put_link_request(buf, create ? RTM_NEWLINK : RTM_DELLINK, flags);
	put_link_attrs(nlh, name);
	int result = nl_send(nl, nlh);
	if (result)
		return result;
	const struct nl_replies replies = {nlh->nlmsg_seq, mnl_socket_get_portid(nl), nullptr, nullptr};
	result = nl_recv_run_once(nl, buf, &replies);
	return result < 0 ? result : 0;
}

int link_add_del(const char *name, bool create)
{
	// The caller's text may be of any length; the kernel takes at most
	// IFNAMSIZ - 1 characters.  A longer name is refused before anything is
	// built, so that nothing can run over the buffer and nothing is sent.
	if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ)
		return -ENAMETOOLONG;
	uint8_t *buf = nl_buffer_new();
	if (!buf)
		return -ENOMEM;
	struct mnl_socket *nl;
	int result = nl_socket_open(&nl, NETLINK_ROUTE);
	if (!result) {
		result = link_exchange(nl, buf, name, create);
		mnl_socket_close(nl);
	}
	nl_buffer_free(buf);
	return result;
}

void release_pending(struct name_list *list)
{
	free(list->pending_name);
	list->pending_name = nullptr;
	list->is_wireguard = false;
}

bool name_list_grow(struct name_list *list, size_t len)
{
	const size_t wanted = list->capacity + len + 1;
	const size_t capacity = wanted > 2 * list->capacity ? wanted : 2 * list->capacity;
	auto *grown = static_cast<char *>(realloc(list->buffer, capacity));
	if (!grown)
		return false;
	// Everything past the names stays zero, so the list is always terminated.
	memset(grown + list->capacity, 0, capacity - list->capacity);
	list->buffer = grown;
	list->capacity = capacity;
	return true;
}

// Moves the pending name into the list; a name is copied only while it is
// strictly shorter than the free space, so a zero always follows the last
// one.  false, with errno ENOMEM, when the list could not grow.
bool name_list_append(struct name_list *list)
{
	const size_t len = strlen(list->pending_name) + 1;
	bool appended = true;

	if (len > 1) {
		if (len >= list->capacity - list->length)
			appended = name_list_grow(list, len);
		if (appended) {
			memcpy(list->buffer + list->length, list->pending_name, len);
			list->length += len;
		}
	}
	release_pending(list);
	if (!appended)
		errno = ENOMEM;
	return appended;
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

// One link message of the dump: its name joins the list when its kind is
// WireGuard.  The dump's NLMSG_DONE never comes here; the control table ends
// the run on it.
int link_dump_cb(const struct nlmsghdr *nlh, void *data)
{
	auto *list = static_cast<struct name_list *>(data);

	list->pending_name = nullptr;
	list->is_wireguard = false;
	const int result = mnl_attr_parse(nlh, sizeof(struct ifinfomsg), link_attr_cb, list);
	if (result != MNL_CB_OK) {
		release_pending(list);
		return result;
	}
	if (!list->is_wireguard || !list->pending_name) {
		release_pending(list);
		return MNL_CB_OK;
	}
	return name_list_append(list) ? MNL_CB_OK : MNL_CB_ERROR;
}

// The dump's request and its replies into `list`: 0 or -errno.
int link_dump(struct mnl_socket *nl, uint8_t *buf, struct name_list *list)
{
	struct nlmsghdr *nlh = put_link_request(buf, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	const int sent = nl_send(nl, nlh);
	if (sent)
		return sent;
	const struct nl_replies replies = {nlh->nlmsg_seq, mnl_socket_get_portid(nl), link_dump_cb, list};
	const int result = nl_recv_run(nl, buf, &replies);
	// The set of links changed under the dump: what was gathered is still a
	// listing of real links.
	return result == -EINTR ? 0 : result;
}

// The listing into `list`, whose block is already allocated: 0 or -errno.
int list_names(struct name_list *list)
{
	uint8_t *buf = nl_buffer_new();
	if (!buf)
		return -ENOMEM;
	struct mnl_socket *nl;
	int result = nl_socket_open(&nl, NETLINK_ROUTE);
	if (!result) {
		result = link_dump(nl, buf, list);
		mnl_socket_close(nl);
	}
	nl_buffer_free(buf);
	free(list->pending_name);
	list->pending_name = nullptr;
	return result;
}

} // namespace

extern "C" WG_API char *wg_list_device_names(void)
{
	struct name_list list = {};
	list.capacity = wgctl_buffer_size();
	list.buffer = static_cast<char *>(calloc(1, list.capacity));
	const int result = list.buffer ? list_names(&list) : -ENOMEM;
	errno = -result;
	if (result) {
		free(list.buffer);
		return nullptr;
	}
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
