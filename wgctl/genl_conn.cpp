// The generic-netlink connection: one socket, one buffer, one family.
#include "wgctl_internal.h"
#include "keys/keys_internal.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <linux/genetlink.h>
#include <linux/netlink.h>

namespace {

// The controller's attribute space as this code knows it; newer kernels may
// append types, and those end the walk without harming an id already seen.
constexpr int family_attr_max = 10;

// Netlink subsystems report errors with either sign; an int's magnitude
// without the overflow of negating INT_MIN.
int error_magnitude(int error)
{
	if (error == INT_MIN)
		return INT_MAX;
	return error < 0 ? -error : error;
}

int genl_cb_noop(const struct nlmsghdr *, void *)
{
	return MNL_CB_OK;
}

int genl_cb_error(const struct nlmsghdr *nlh, void *)
{
	if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(struct nlmsgerr))) {
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	const auto *err = static_cast<const struct nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
	errno = error_magnitude(err->error);
	return err->error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
}

// The end of a dump carries the dump's own result; libmnl's default handler
// would drop it, and with it an error the kernel only reports here.
int genl_cb_done(const struct nlmsghdr *nlh, void *)
{
	if (!(nlh->nlmsg_flags & NLM_F_MULTI) || nlh->nlmsg_len != mnl_nlmsg_size(sizeof(int)))
		return MNL_CB_STOP;
	const int error = *static_cast<const int *>(mnl_nlmsg_get_payload(nlh));
	errno = error_magnitude(error);
	return error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
}

constexpr auto genl_conn_ctl_table = [] {
	std::array<mnl_cb_t, NLMSG_OVERRUN + 1> t{};
	t[NLMSG_NOOP] = genl_cb_noop;
	t[NLMSG_ERROR] = genl_cb_error;
	t[NLMSG_DONE] = genl_cb_done;
	t[NLMSG_OVERRUN] = genl_cb_noop;
	return t;
}();

int genl_family_id_attr_cb(const struct nlattr *attr, void *data)
{
	auto *tb = static_cast<const struct nlattr **>(data);
	const int type = mnl_attr_get_type(attr);

	if (mnl_attr_type_valid(attr, family_attr_max) < 0)
		return MNL_CB_ERROR;
	if (type == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(attr, MNL_TYPE_U16) < 0)
		return MNL_CB_ERROR;
	tb[type] = attr;
	return MNL_CB_OK;
}

// Socket, bind and port id; 0 or the cause, with nothing left open on failure.
int conn_connect(struct genl_conn *conn)
{
	conn->nl = wgctl_socket_open(NETLINK_GENERIC);
	if (!conn->nl)
		return errno ? errno : ENOMEM;
	conn->portid = mnl_socket_get_portid(conn->nl);
	// Without this an error acknowledgement echoes the whole refused request,
	// which for a full message no longer fits the receive buffer and would be
	// reported as ENOSPC instead of the kernel's reason.  Kernels that lack
	// the option simply echo as before.
	int one = 1;
	mnl_socket_setsockopt(conn->nl, NETLINK_CAP_ACK, &one, sizeof one);
	return 0;
}

// Asks the controller for the family's id; 0 or the cause.
int family_lookup(struct genl_conn *conn, const char *family_name)
{
	struct nlmsghdr *nlh = genl_msg_prepare_typed(conn, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_ACK,
						      GENL_ID_CTRL, 1);
	mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, family_name);
	if (genl_conn_send(conn, nlh) < 0)
		return errno ? errno : EIO;

	// The controller never hands out id 0, so it marks "no family reply seen".
	conn->id = 0;
	errno = 0;
	const int run = genl_conn_recv_run(conn, genl_family_id_cb, &conn->id);
	if (run < 0) {
		if (errno == ENOENT)
			return EPROTONOSUPPORT; // no such family: the module is not loaded
		return errno ? errno : ENOSYS;
	}
	return conn->id ? 0 : ENOSYS;
}

} // namespace

size_t wgctl_buffer_size(void)
{
	return static_cast<size_t>(MNL_SOCKET_BUFFER_SIZE);
}

bool wgctl_reply_walkable(const void *buf, size_t len)
{
	const auto *p = static_cast<const uint8_t *>(buf);
	while (len >= sizeof(struct nlmsghdr)) {
		uint32_t msg_len;
		memcpy(&msg_len, p, sizeof msg_len);
		if (msg_len > INT_MAX)
			return false;
		// Where libmnl's walk ends by itself.
		if (msg_len < sizeof(struct nlmsghdr) || msg_len > len)
			return true;
		const size_t step = MNL_ALIGN(msg_len);
		if (step >= len)
			return true;
		p += step;
		len -= step;
	}
	return true;
}

struct mnl_socket *wgctl_socket_open(int bus)
{
	struct mnl_socket *nl = mnl_socket_open(bus);
	if (!nl)
		return nullptr;
	if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
		const int cause = errno;
		mnl_socket_close(nl);
		errno = cause;
		return nullptr;
	}
	return nl;
}

ssize_t wgctl_recv(struct mnl_socket *nl, void *buf, size_t size)
{
	const ssize_t n = mnl_socket_recvfrom(nl, buf, size);
	if (n > 0 && !wgctl_reply_walkable(buf, static_cast<size_t>(n))) {
		errno = EBADMSG;
		return -1;
	}
	return n;
}

int genl_family_id_cb(const struct nlmsghdr *nlh, void *data)
{
	const struct nlattr *tb[family_attr_max + 1] = {};

	mnl_attr_parse(nlh, sizeof(struct genlmsghdr), genl_family_id_attr_cb, tb);
	if (!tb[CTRL_ATTR_FAMILY_ID])
		return MNL_CB_ERROR;
	*static_cast<uint16_t *>(data) = mnl_attr_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
	return MNL_CB_OK;
}

struct genl_conn *genl_conn_open(const char *family_name, uint8_t version)
{
	auto *conn = static_cast<struct genl_conn *>(malloc(sizeof(struct genl_conn)));
	if (!conn)
		return nullptr;

	int cause = ENOMEM;
	conn->buf = static_cast<uint8_t *>(malloc(wgctl_buffer_size()));
	if (conn->buf) {
		cause = conn_connect(conn);
		if (!cause) {
			cause = family_lookup(conn, family_name);
			if (cause)
				mnl_socket_close(conn->nl);
		}
		if (cause)
			free(conn->buf);
	}
	if (cause) {
		free(conn);
		errno = cause; // after the cleanup, which may have touched it
		return nullptr;
	}
	conn->version = version;
	errno = 0;
	return conn;
}

struct nlmsghdr *genl_msg_prepare_typed(struct genl_conn *conn, uint8_t cmd, uint16_t flags,
					uint16_t type, uint8_t version)
{
	// libmnl (1.0.4) leaves the padding of an attribute as it finds it: on a
	// buffer that last held a reply, or a request with keys, the padding
	// would carry those bytes out.
	memset(conn->buf, 0, wgctl_buffer_size());
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(conn->buf);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = flags;
	conn->seq = static_cast<uint32_t>(time(nullptr));
	nlh->nlmsg_seq = conn->seq;

	auto *genl = static_cast<struct genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct genlmsghdr)));
	genl->cmd = cmd;
	genl->version = version;
	return nlh;
}

struct nlmsghdr *genl_msg_prepare(struct genl_conn *conn, uint8_t cmd, uint16_t flags)
{
	return genl_msg_prepare_typed(conn, cmd, flags, conn->id, conn->version);
}

ssize_t genl_conn_send(struct genl_conn *conn, const struct nlmsghdr *nlh)
{
	return mnl_socket_sendto(conn->nl, nlh, nlh->nlmsg_len);
}

int genl_conn_recv_run(struct genl_conn *conn, mnl_cb_t cb, void *data)
{
	for (;;) {
		const ssize_t n = wgctl_recv(conn->nl, conn->buf, wgctl_buffer_size());
		if (n <= 0)
			return static_cast<int>(n);
		// libmnl only reads the table; its prototype merely lacks the const.
		const int run = mnl_cb_run2(conn->buf, static_cast<size_t>(n), conn->seq, conn->portid, cb, data,
					    const_cast<mnl_cb_t *>(genl_conn_ctl_table.data()),
					    genl_conn_ctl_table.size());
		if (run <= MNL_CB_STOP)
			return run;
	}
}

void genl_conn_close(struct genl_conn *conn)
{
	mnl_socket_close(conn->nl);
	// The buffer last held a request or a reply that may carry keys.
	secure_wipe(conn->buf, wgctl_buffer_size());
	free(conn->buf);
	free(conn);
}
