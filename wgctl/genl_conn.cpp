/* The generic-netlink connection: one socket, one buffer, one family. */
#include "wgctl_internal.h"

#include <cerrno>
#include <cstdlib>

#include <linux/genetlink.h>
#include <linux/netlink.h>

namespace {

/* Of the controller's reply only the family id matters: it goes into *data
 * (a const struct nlattr *).  Every other attribute is skipped, whatever
 * its type, so attributes that newer kernels add change nothing. */
int genl_family_id_attr_cb(const struct nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) != CTRL_ATTR_FAMILY_ID)
		return MNL_CB_OK;
	if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0)
		return MNL_CB_ERROR; /* errno ERANGE: an id of another width */
	*static_cast<const struct nlattr **>(data) = attr;
	return MNL_CB_OK;
}

/* The controller's reply to the lookup: the family id into *data (a uint16_t). */
int genl_family_id_cb(const struct nlmsghdr *nlh, void *data)
{
	const struct nlattr *id = nullptr;
	if (mnl_attr_parse(nlh, sizeof(struct genlmsghdr), genl_family_id_attr_cb, &id) != MNL_CB_OK)
		return MNL_CB_ERROR;
	if (!id) {
		errno = ENOSYS; /* the reply named no family */
		return MNL_CB_ERROR;
	}
	/* validated as a u16 when it was found */
	*static_cast<uint16_t *>(data) = *static_cast<const uint16_t *>(mnl_attr_get_payload(id));
	return MNL_CB_OK;
}

/* Asks the controller for the family's id: 0 or -errno. */
int family_lookup(struct genl_conn *conn, const char *family_name)
{
	struct nlmsghdr *nlh = genl_msg_prepare_typed(conn, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_ACK,
						      GENL_ID_CTRL, 1);
	mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, family_name);
	int result = genl_conn_send(conn, nlh);
	if (result)
		return result;

	/* The controller never hands out id 0, so it marks "no family reply seen". */
	conn->id = 0;
	result = genl_conn_recv_run(conn, genl_family_id_cb, &conn->id);
	if (result == -ENOENT)
		return -EPROTONOSUPPORT; /* no such family: the module is not loaded */
	if (result)
		return result;
	return conn->id ? 0 : -ENOSYS;
}

/* Socket, port id and family: 0 or -errno, with nothing left open on failure. */
int conn_connect(struct genl_conn *conn, const char *family_name)
{
	int result = nl_socket_open(&conn->nl, NETLINK_GENERIC);
	if (result)
		return result;
	conn->portid = mnl_socket_get_portid(conn->nl);
	result = family_lookup(conn, family_name);
	if (result)
		mnl_socket_close(conn->nl);
	return result;
}

} // namespace

int genl_conn_open(struct genl_conn **conn, const char *family_name, uint8_t version)
{
	*conn = nullptr;
	auto *c = static_cast<struct genl_conn *>(calloc(1, sizeof(struct genl_conn)));
	if (!c)
		return -ENOMEM;
	c->version = version;
	c->buf = nl_buffer_new();
	const int result = c->buf ? conn_connect(c, family_name) : -ENOMEM;
	if (result) {
		nl_buffer_free(c->buf);
		free(c);
		return result;
	}
	*conn = c;
	return 0;
}

struct nlmsghdr *genl_msg_prepare_typed(struct genl_conn *conn, uint8_t cmd, uint16_t flags,
					uint16_t type, uint8_t version)
{
	struct nlmsghdr *nlh = nl_request_put(conn->buf, type, flags);
	conn->seq = nlh->nlmsg_seq;
	auto *genl = static_cast<struct genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct genlmsghdr)));
	genl->cmd = cmd;
	genl->version = version;
	return nlh;
}

struct nlmsghdr *genl_msg_prepare(struct genl_conn *conn, uint8_t cmd, uint16_t flags)
{
	return genl_msg_prepare_typed(conn, cmd, flags, conn->id, conn->version);
}

int genl_conn_send(struct genl_conn *conn, const struct nlmsghdr *nlh)
{
	return nl_send(conn->nl, nlh);
}

int genl_conn_recv_run(struct genl_conn *conn, mnl_cb_t cb, void *data)
{
	const struct nl_replies replies = {conn->seq, conn->portid, cb, data};
	return nl_recv_run(conn->nl, conn->buf, &replies);
}

void genl_conn_close(struct genl_conn *conn)
{
	mnl_socket_close(conn->nl);
	nl_buffer_free(conn->buf);
	free(conn);
}
