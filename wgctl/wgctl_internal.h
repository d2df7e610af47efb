/*
 * Pieces shared by the device functions.  Nothing here is exported from
 * libs2s.so; the tests and fuzz targets link the objects and call them.
 *
 * One error rule runs through them: a function that can fail returns 0 (or
 * a count) on success and -errno on failure, and only the exported wg_*
 * function at the top of the chain sets errno.  The exceptions are libmnl's
 * callbacks, which can only answer MNL_CB_OK, MNL_CB_STOP or MNL_CB_ERROR:
 * a callback that answers MNL_CB_ERROR leaves its cause in errno, and the
 * run below turns it into -errno as soon as libmnl returns.
 */
#ifndef WGCTL_INTERNAL_H
#define WGCTL_INTERNAL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <libmnl/libmnl.h>

struct nlmsghdr;

/* Every netlink buffer of the library has this size: a page, at most 8 KiB. */
size_t wgctl_buffer_size(void);

/* -errno of a libc or libmnl call that has just failed; -EIO should it have
 * failed without a cause, so that a failure can never read as success. */
inline int wgctl_errno(void)
{
	return errno > 0 ? -errno : -EIO;
}

/* An attribute's text up to its first zero, bounded by the payload: the
 * kernel's text need not end inside it. */
inline size_t wgctl_attr_text_len(const struct nlattr *attr)
{
	return strnlen(static_cast<const char *>(mnl_attr_get_payload(attr)), mnl_attr_get_payload_len(attr));
}

/* Whether `name` can name an interface: 0, -EINVAL for no name or the empty
 * one, -ENAMETOOLONG for one that does not fit IFNAMSIZ with its zero.
 * Every function that takes a name asks this first, before it allocates,
 * opens or sends anything. */
int wgctl_name_check(const char *name);

/* ---- one netlink exchange: request, replies, their run -------------------
 * Used alike by the generic-netlink connection and by the link functions
 * over rtnetlink. */

/* A zero-filled buffer of wgctl_buffer_size() bytes, or null. */
uint8_t *nl_buffer_new(void);
/* Wipes and frees it: it last held a request or a reply that may carry keys. */
void nl_buffer_free(uint8_t *buf);

/* A netlink socket on `bus` bound to a port of its own into *nl: 0 or
 * -errno, with nothing left open on failure. */
int nl_socket_open(struct mnl_socket **nl, int bus);

/* Clears `buf` and puts a request header into it with port id 0 and, as
 * its sequence number, the low 32 bits of the time in seconds.  The number
 * is not unique: requests made within one second share it.  Nothing needs
 * it to be: each call has a socket of its own and reads every reply to one
 * request before it sends the next, so the replies libmnl matches against
 * it can only be to the request they answer. */
struct nlmsghdr *nl_request_put(uint8_t *buf, uint16_t type, uint16_t flags);

/* Sends the whole message: 0 or -errno. */
int nl_send(struct mnl_socket *nl, const struct nlmsghdr *nlh);

/* What the replies to one request must match, and who takes them. */
struct nl_replies {
	uint32_t seq;    /* the request's sequence number */
	uint32_t portid; /* the socket's port id */
	mnl_cb_t cb;     /* data messages (type 16 and above); null: skipped */
	void *data;
};

/* nl_recv_run_once's answer when the datagram did not end the replies. */
constexpr int nl_replies_go_on = 1;

/* Receives one datagram into `buf` and runs its messages: data messages go
 * to the callback, control messages to the library's one table (a
 * no-operation or overrun is skipped, an acknowledgement or the end of a
 * dump ends the replies, with the error either of them carries).  0 when the
 * replies ended, nl_replies_go_on when they did not, or -errno. */
int nl_recv_run_once(struct mnl_socket *nl, uint8_t *buf, const struct nl_replies *r);

/* Receives and runs datagrams until the replies end: 0 or -errno. */
int nl_recv_run(struct mnl_socket *nl, uint8_t *buf, const struct nl_replies *r);

/* libmnl's walk over a datagram reads a message's length as a signed int,
 * so a length of 2 GiB or more passes its bounds check: the walk then runs
 * off the buffer, or stands still on 0xffffffff.  The kernel never sends
 * one; each reply is checked with this before libmnl walks it. */
bool wgctl_reply_walkable(const void *buf, size_t len);

/* ---- the generic-netlink connection -------------------------------------- */

/* One generic-netlink conversation with one family. */
struct genl_conn {
	struct mnl_socket *nl;
	uint8_t *buf; /* wgctl_buffer_size() bytes: the request, then each reply */
	uint16_t id;
	uint8_t version;
	uint32_t seq;
	uint32_t portid;
};

/* Opens a connection and looks the family up: 0 and the connection in
 * *conn, or -errno (-EPROTONOSUPPORT when the kernel has no such family)
 * with *conn null and nothing left open. */
int genl_conn_open(struct genl_conn **conn, const char *family_name, uint8_t version);
struct nlmsghdr *genl_msg_prepare(struct genl_conn *conn, uint8_t cmd, uint16_t flags);
struct nlmsghdr *genl_msg_prepare_typed(struct genl_conn *conn, uint8_t cmd, uint16_t flags,
					uint16_t type, uint8_t version);
/* 0 or -errno. */
int genl_conn_send(struct genl_conn *conn, const struct nlmsghdr *nlh);
/* Runs the replies to the last prepared request: 0 or -errno. */
int genl_conn_recv_run(struct genl_conn *conn, mnl_cb_t cb, void *data);
void genl_conn_close(struct genl_conn *conn);

#endif
