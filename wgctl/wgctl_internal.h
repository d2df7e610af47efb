/*
 * Pieces shared by the device functions.  Nothing here is exported from
 * libs2s.so; the tests and fuzz targets link the objects and call them.
 */
#ifndef WGCTL_INTERNAL_H
#define WGCTL_INTERNAL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <libmnl/libmnl.h>

struct nlmsghdr;

/* One generic-netlink conversation with one family. */
struct genl_conn {
	struct mnl_socket *nl;
	uint8_t *buf; /* MNL_SOCKET_BUFFER_SIZE bytes: the request, then each reply */
	uint16_t id;
	uint8_t version;
	uint32_t seq;
	uint32_t portid;
};

/* Every netlink buffer of the library has this size: a page, at most 8 KiB. */
size_t wgctl_buffer_size(void);

struct genl_conn *genl_conn_open(const char *family_name, uint8_t version);
struct nlmsghdr *genl_msg_prepare(struct genl_conn *conn, uint8_t cmd, uint16_t flags);
struct nlmsghdr *genl_msg_prepare_typed(struct genl_conn *conn, uint8_t cmd, uint16_t flags,
					uint16_t type, uint8_t version);
ssize_t genl_conn_send(struct genl_conn *conn, const struct nlmsghdr *nlh);
int genl_conn_recv_run(struct genl_conn *conn, mnl_cb_t cb, void *data);
void genl_conn_close(struct genl_conn *conn);

/* libmnl's walk over a datagram reads a message's length as a signed int,
 * so a length of 2 GiB or more passes its bounds check: the walk then runs
 * off the buffer, or stands still on 0xffffffff.  The kernel never sends
 * one; each reply is checked with this before libmnl walks it. */
bool wgctl_reply_walkable(const void *buf, size_t len);

/* A netlink socket on `bus` bound to a port of its own; null with errno set
 * to the cause, nothing left open. */
struct mnl_socket *wgctl_socket_open(int bus);

/* One datagram from `nl` into `buf`: its length, or -1 with errno set when
 * the receive failed or the datagram fails wgctl_reply_walkable (EBADMSG). */
ssize_t wgctl_recv(struct mnl_socket *nl, void *buf, size_t size);

/* -errno of a call that failed; -fallback should it have failed without a
 * cause, so that a failure can never read as success. */
inline int wgctl_failure(int fallback)
{
	return errno > 0 ? -errno : -fallback;
}

/* Handlers of the lookup, reachable for tests of the controller's replies. */
int genl_family_id_cb(const struct nlmsghdr *nlh, void *data);

#endif
