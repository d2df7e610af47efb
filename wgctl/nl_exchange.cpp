/*
 * One netlink exchange: the buffer, the socket, the request header, and the
 * receive loop with the library's one table of control-message handlers.
 * The generic-netlink connection and the rtnetlink link functions both use it.
 */
#include "wgctl_internal.h"
#include "secure_wipe.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <linux/netlink.h>

namespace {

/* Netlink subsystems report errors with either sign; an int's magnitude
 * without the overflow of negating INT_MIN. */
int error_magnitude(int error)
{
	if (error == INT_MIN)
		return INT_MAX;
	return error < 0 ? -error : error;
}

int nl_cb_noop(const struct nlmsghdr *, void *)
{
	return MNL_CB_OK;
}

int nl_cb_error(const struct nlmsghdr *nlh, void *)
{
	if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	const auto *err = static_cast<const struct nlmsgerr *>(NLMSG_DATA(nlh));
	errno = error_magnitude(err->error);
	return err->error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
}

/* The end of a dump carries the dump's own result; libmnl's default handler
 * would drop it, and with it an error the kernel only reports here. */
int nl_cb_done(const struct nlmsghdr *nlh, void *)
{
	if (!(nlh->nlmsg_flags & NLM_F_MULTI) || nlh->nlmsg_len != NLMSG_LENGTH(sizeof(int)))
		return MNL_CB_STOP;
	const int error = *static_cast<const int *>(NLMSG_DATA(nlh));
	errno = error_magnitude(error);
	return error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
}

/* Indexed by message type; type 0 has no handler and is skipped.  The
 * generic-netlink connection and the rtnetlink exchanges share it.  libmnl
 * only reads the table; its prototype merely lacks the const. */
mnl_cb_t nl_ctl_table[NLMSG_OVERRUN + 1] = {
	nullptr,       /* 0 */
	nl_cb_noop,  /* NLMSG_NOOP */
	nl_cb_error, /* NLMSG_ERROR */
	nl_cb_done,  /* NLMSG_DONE */
	nl_cb_noop,  /* NLMSG_OVERRUN */
};
static_assert(NLMSG_NOOP == 1 && NLMSG_ERROR == 2 && NLMSG_DONE == 3 && NLMSG_OVERRUN == 4);

} // namespace

size_t wgctl_buffer_size(void)
{
	return static_cast<size_t>(MNL_SOCKET_BUFFER_SIZE);
}

uint8_t *nl_buffer_new(void)
{
	return static_cast<uint8_t *>(calloc(1, wgctl_buffer_size()));
}

void nl_buffer_free(uint8_t *buf)
{
	if (!buf)
		return;
	secure_wipe(buf, wgctl_buffer_size());
	free(buf);
}

int nl_socket_open(struct mnl_socket **nl, int bus)
{
	*nl = mnl_socket_open(bus);
	if (!*nl)
		return wgctl_errno();
	if (mnl_socket_bind(*nl, 0, MNL_SOCKET_AUTOPID) < 0) {
		const int cause = wgctl_errno();
		mnl_socket_close(*nl);
		*nl = nullptr;
		return cause;
	}
	/* Without this an error acknowledgement echoes the whole refused request,
	 * which for a full message no longer fits the receive buffer and would be
	 * reported as ENOSPC instead of the kernel's reason.  Kernels that lack
	 * the option simply echo as before. */
	int one = 1;
	mnl_socket_setsockopt(*nl, NETLINK_CAP_ACK, &one, sizeof one);
	return 0;
}

struct nlmsghdr *nl_request_put(uint8_t *buf, uint16_t type, uint16_t flags)
{
	/* libmnl (1.0.4) leaves the padding of an attribute as it finds it: on a
	 * buffer that last held a reply, or a request with keys, the padding
	 * would carry those bytes out. */
	memset(buf, 0, wgctl_buffer_size());
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = flags;
	nlh->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
	return nlh;
}

int nl_send(struct mnl_socket *nl, const struct nlmsghdr *nlh)
{
	return mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0 ? wgctl_errno() : 0;
}

bool wgctl_reply_walkable(const void *buf, size_t len)
{
	const auto *p = static_cast<const uint8_t *>(buf);
	while (len >= sizeof(struct nlmsghdr)) {
		uint32_t msg_len;
		memcpy(&msg_len, p, sizeof msg_len);
		if (msg_len > INT_MAX)
			return false;
		/* Where libmnl's walk ends by itself. */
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

int nl_recv_run_once(struct mnl_socket *nl, uint8_t *buf, const struct nl_replies *r)
{
	const ssize_t n = mnl_socket_recvfrom(nl, buf, wgctl_buffer_size());
	if (n < 0)
		return wgctl_errno();
	if (n == 0)
		return 0;
	if (!wgctl_reply_walkable(buf, static_cast<size_t>(n)))
		return -EBADMSG;
	/* libmnl's own checks (sequence, port, interrupted dump) and every
	 * callback that fails leave the cause in errno; nothing else reads it. */
	errno = 0;
	const int run = mnl_cb_run2(buf, static_cast<size_t>(n), r->seq, r->portid, r->cb, r->data, nl_ctl_table,
				    sizeof nl_ctl_table / sizeof nl_ctl_table[0]);
	if (run < 0)
		return wgctl_errno();
	return run == MNL_CB_STOP ? 0 : nl_replies_go_on;
}

int nl_recv_run(struct mnl_socket *nl, uint8_t *buf, const struct nl_replies *r)
{
	int result;
	do
		result = nl_recv_run_once(nl, buf, r);
	while (result == nl_replies_go_on);
	return result;
}
