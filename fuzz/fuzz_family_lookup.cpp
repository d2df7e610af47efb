/*
 * The generic-netlink family lookup and the connection's handling of control
 * messages, on replies from the scripted peer.  genl_conn_open must either
 * give a connection whose family id the controller really sent, or fail with
 * a cause and nothing left open.  An open connection then sends one request
 * and runs the rest of the script through genl_conn_recv_run: a failure must
 * carry a cause, and closing leaves no socket.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <linux/genetlink.h>

#include "netlink_script.h"
#include "wgctl_internal.h"

namespace {

int count_message(const struct nlmsghdr *, void *data)
{
	++*static_cast<unsigned *>(data);
	return MNL_CB_OK;
}

/* The id as a CTRL_ATTR_FAMILY_ID attribute of the input (flag bits of the
 * type allowed). */
bool id_in_input(const uint8_t *data, size_t size, uint16_t id)
{
	for (uint8_t flags : {0x00, 0x40, 0x80, 0xc0}) {
		const uint8_t attr[] = {6, 0, CTRL_ATTR_FAMILY_ID, flags, (uint8_t)id, (uint8_t)(id >> 8)};
		if (netlink_script::in_input(data, size, attr, sizeof attr))
			return true;
	}
	return false;
}

void check_lookup_request()
{
	const auto &req = scripted_peer::requests();
	if (req.empty() || req[0].size() != 36)
		abort();
	const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(req[0].data());
	const auto *genl = reinterpret_cast<const struct genlmsghdr *>(req[0].data() + sizeof *nlh);
	if (nlh->nlmsg_type != GENL_ID_CTRL || genl->cmd != CTRL_CMD_GETFAMILY)
		abort();
}

void exchange(struct genl_conn *conn)
{
	struct nlmsghdr *nlh = genl_msg_prepare(conn, 0, NLM_F_REQUEST | NLM_F_ACK);
	if (nlh->nlmsg_type != conn->id || genl_conn_send(conn, nlh) != 0)
		abort();
	unsigned messages = 0;
	/* 0, or a failure with its cause. */
	if (genl_conn_recv_run(conn, count_message, &messages) > 0)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!netlink_script::begin_run(data, size))
		return 0;
	struct genl_conn *conn;
	const int opened = genl_conn_open(&conn, "wireguard", 1);
	if (opened != 0) {
		if (opened > 0 || conn != nullptr || scripted_peer::open_sockets() != 0)
			abort();
	} else {
		if (conn->id == 0 || !id_in_input(data, size, conn->id))
			abort();
		if (scripted_peer::open_sockets() != 1)
			abort();
		check_lookup_request();
		exchange(conn);
		genl_conn_close(conn);
		if (scripted_peer::open_sockets() != 0)
			abort();
	}
	scripted_peer::reset();
	return 0;
}
