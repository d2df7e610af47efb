/*
 * A scripted netlink peer for host tests, benchmarks and fuzz targets.
 *
 * A program that links scripted_peer.cpp gets its own mnl_socket_open,
 * _bind, _get_portid, _setsockopt, _sendto, _recvfrom and _close: no socket is
 * ever opened.  Every request is recorded byte for byte; every receive takes
 * the next scripted datagram (or scripted failure).  The rest of libmnl
 * (messages, attributes, callback runs) stays the real library.
 */
#ifndef SCRIPTED_PEER_H
#define SCRIPTED_PEER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <linux/netlink.h>

#include "wgctl_api.h"

namespace scripted_peer {

using bytes = std::vector<uint8_t>;

enum class call { open, bind, sendto, recvfrom };

/* Forgets the script, the recordings and the injected failures. */
void reset();

/* Queues a datagram for a later mnl_socket_recvfrom.  With `stamp`, every
 * message in it gets the sequence number of the latest request and the
 * socket's port id when it is delivered, as the kernel's replies carry them. */
void reply(bytes datagram, bool stamp = true);
/* As reply, but the datagram is delivered from where it lies, without a
 * copy of its own: it must stay unchanged until it has been received.  For
 * benchmarks that replay one prepared dump many times. */
void reply_shared(const bytes &datagram, bool stamp = true);
/* Queues each of `datagrams` in turn, as reply does. */
void reply_all(const std::vector<bytes> &datagrams, bool stamp = true);
/* Queues a receive that fails with `err` (EINTR, ENOBUFS, ENOSPC...). */
void reply_failure(int err);
/* While on, a receive with nothing queued answers the latest request with an
 * acknowledgement instead of failing. */
void auto_ack(bool on);

/* The n-th call (counted from 1 since reset) of `which` fails with `err`. */
void fail_call(call which, unsigned n, int err);

/* Requests in the order they were sent. */
const std::vector<bytes> &requests();
/* The sequence number in the header of a recorded request. */
uint32_t seq_of(const bytes &request);
/* With recording off (benchmarks), requests are only counted: requests()
 * and delivered_before() stay empty.  Replies are still stamped. */
void record_requests(bool on);
/* Requests sent since reset, recorded or not. */
size_t sent_count();
/* For each request, how many datagrams had been delivered before it was sent. */
const std::vector<size_t> &delivered_before();
size_t delivered();
size_t pending();
/* Receives that found nothing scripted (they fail with EAGAIN). */
size_t underruns();
/* Sockets opened and not closed yet. */
int open_sockets();
/* The bus given to the latest mnl_socket_open, and the size given to the
 * latest receive. */
int last_bus();
size_t last_recv_size();
uint32_t port_id();

/* Builds one netlink message with libmnl on a buffer of its own. */
class message {
public:
	explicit message(uint16_t type, uint16_t flags = 0, uint32_t seq = 0);
	message &genl(uint8_t cmd, uint8_t version = 1);
	message &extra(size_t len); /* a zero-filled family header (ifinfomsg, ...) */
	message &put(uint16_t type, const void *data, size_t len);
	message &put_u8(uint16_t type, uint8_t v) { return put(type, &v, sizeof v); }
	message &put_u16(uint16_t type, uint16_t v) { return put(type, &v, sizeof v); }
	message &put_u32(uint16_t type, uint32_t v) { return put(type, &v, sizeof v); }
	message &put_u64(uint16_t type, uint64_t v) { return put(type, &v, sizeof v); }
	message &put_strz(uint16_t type, const char *s);
	message &begin(uint16_t type); /* opens a nest */
	message &end();                /* closes the innermost nest */
	struct nlmsghdr *nlh() { return reinterpret_cast<struct nlmsghdr *>(buf_.data()); }
	bytes data() const;

private:
	bytes buf_;
	std::vector<struct nlattr *> nests_;
};

bytes datagram(std::initializer_list<bytes> messages);
/* NLMSG_ERROR carrying `error`.  Delivered stamped, it answers the latest
 * request as the kernel does: it carries that request's header, and a
 * refusal (error not 0) echoes the whole request after it unless the socket
 * set NETLINK_CAP_ACK; an acknowledgement without the echo says
 * NLM_F_CAPPED. */
bytes ack(int error = 0);
/* The same acknowledgement cut to `len` bytes, its header saying so: too
 * short for the error it claims to carry. */
bytes short_ack(int error, uint32_t len);
/* NLMSG_DONE with the flags and a 4-byte error payload (none when `with_error` is false). */
bytes done(int error = 0, uint16_t flags = NLM_F_MULTI, bool with_error = true);

/* The controller's answer to a family lookup: the family message with the
 * given id, then the acknowledgement, as two datagrams. */
constexpr uint16_t wireguard_family_id = 0x1d;
bytes family_message(uint16_t id = wireguard_family_id);
void reply_family(uint16_t id = wireguard_family_id);

/* The replies of a WG_CMD_GET_DEVICE dump of `dev`, one datagram per
 * message, split the way the kernel splits them: device attributes in the
 * first message only; a peer whose own attributes do not fit goes whole into
 * the next message; a peer cut inside its allowed IPs is continued in the
 * next message by its public key and the remaining allowed IPs.  The end of
 * the dump joins the last datagram when it fits, else comes alone. */
std::vector<bytes> device_dump(const wg_device_rec &dev, size_t budget,
			       uint16_t family_id = wireguard_family_id);

/* One RTM_NEWLINK message of a link dump (with an MTU); a null name or kind
 * leaves that attribute out. */
bytes link(const char *name, const char *kind, uint16_t flags = NLM_F_MULTI);

/* A dump of WireGuard links with these names, fifty messages a datagram,
 * then NLMSG_DONE alone. */
std::vector<bytes> link_dump(const std::vector<std::string> &names);

} // namespace scripted_peer

#endif
