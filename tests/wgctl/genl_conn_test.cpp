// The generic-netlink connection: family lookup and control-message handling.
#include "alloc_seam.h"
#include "peer_test.h"
#include "scripted_peer.h"
#include "wgctl_internal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <linux/genetlink.h>
#include <linux/wireguard.h>

namespace sp = scripted_peer;

namespace {

// Runs the connection from open to close against a scripted peer, checking the bytes sent and the
// result of each reply. A test queues its replies before the call that reads them, since opening
// already sends the family lookup and consumes its answer. After that, a request is prepared in
// the connection's buffer, sent, and answered through a receive run, which hands data messages to
// a callback and stops at a control message or an error. The failure test also counts allocations
// and open sockets, so a failed open must release whatever it had acquired.
class GenlConn : public peer_test {};

TEST_F(GenlConn, LookupRequestIsByteExact)
{
	sp::reply_family(0x1d);
	const uint32_t before = static_cast<uint32_t>(time(nullptr));
	alloc_seam_begin(0);
	struct genl_conn *conn;
	ASSERT_EQ(genl_conn_open(&conn, "wireguard", 1), 0);
	EXPECT_EQ(conn->id, 0x1d);
	EXPECT_EQ(conn->version, 1);
	EXPECT_EQ(conn->portid, sp::port_id());
	EXPECT_EQ(sp::last_bus(), NETLINK_GENERIC);
	EXPECT_EQ(sp::last_recv_size(), wgctl_buffer_size());

	ASSERT_EQ(sp::requests().size(), 1u);
	const sp::bytes &req = sp::requests()[0];
	// 16 bytes of message header, 4 of generic-netlink header and 16 of name attribute make 36.
	ASSERT_EQ(req.size(), 36u);
	struct nlmsghdr h;
	memcpy(&h, req.data(), sizeof h);
	EXPECT_EQ(h.nlmsg_len, 36u);
	EXPECT_EQ(h.nlmsg_type, GENL_ID_CTRL);
	EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
	// The sequence number comes from the clock; the upper bound allows for one tick between this
	// test's reading and the one in the open.
	EXPECT_GE(h.nlmsg_seq, before);
	EXPECT_LE(h.nlmsg_seq, before + 1);
	EXPECT_EQ(h.nlmsg_pid, 0u);
	// The headers are in host order, so they are built from their structures.
	const struct genlmsghdr g = {CTRL_CMD_GETFAMILY, 1, 0};
	// The attribute length counts its 4-byte header, the 9 letters and the terminating zero, 14 in
	// all, but not the 2 bytes of padding that bring it to 16.
	const struct nlattr name = {14, CTRL_ATTR_FAMILY_NAME};
	const char padded_name[12] = "wireguard";
	sp::bytes tail(sizeof g + sizeof name + sizeof padded_name);
	memcpy(tail.data(), &g, sizeof g);
	memcpy(tail.data() + sizeof g, &name, sizeof name);
	memcpy(tail.data() + sizeof g + sizeof name, padded_name, sizeof padded_name);
	EXPECT_EQ(sp::bytes(req.begin() + 16, req.end()), tail);

	genl_conn_close(conn);
	EXPECT_EQ(alloc_seam_now().outstanding, 0);
}

// Controller attributes this code does not know (newer kernels add some)
// are skipped wherever they stand.
TEST_F(GenlConn, FamilyIdSurvivesUnknownAttributesAroundIt)
{
	for (const bool before : {false, true}) {
		SCOPED_TRACE(before ? "before the id" : "after the id");
		sp::reset();
		sp::message m(GENL_ID_CTRL);
		m.genl(CTRL_CMD_NEWFAMILY);
		if (before)
			m.put_u32(11, 7).put_u32(200, 7);
		m.put_u16(CTRL_ATTR_FAMILY_ID, 0x2a);
		if (!before)
			m.put_u32(11, 7);
		sp::reply(m.data());
		sp::reply(sp::ack(0));
		struct genl_conn *conn;
		ASSERT_EQ(genl_conn_open(&conn, "wireguard", 1), 0);
		EXPECT_EQ(conn->id, 0x2a);
		genl_conn_close(conn);
	}
}

// Overwrites sequence and port in a copy of the message. Callers queue the result with stamping
// off, so that these values are the ones that arrive.
sp::bytes with_header(sp::bytes m, uint32_t seq, uint32_t pid)
{
	struct nlmsghdr h;
	memcpy(&h, m.data(), sizeof h);
	h.nlmsg_seq = seq;
	h.nlmsg_pid = pid;
	memcpy(m.data(), &h, sizeof h);
	return m;
}

TEST_F(GenlConn, FailedOpenLeavesNothingBehind)
{
	// The last number, where given, is the allocation to fail: 1 is the record, 2 the buffer. A
	// refusal with ENOENT is reported as EPROTONOSUPPORT, while other refusals keep their cause.
	// In the last two cases the header field not under test is 0, which matches anything, so only
	// the wrong one can cause the error.
	const failure_case cases[] = {
		{"record allocation", [] {}, ENOMEM, 1},
		{"buffer allocation", [] {}, ENOMEM, 2},
		{"socket", [] { sp::fail_call(sp::call::open, 1, EMFILE); }, EMFILE},
		{"bind", [] { sp::fail_call(sp::call::bind, 1, EADDRINUSE); }, EADDRINUSE},
		{"send", [] { sp::fail_call(sp::call::sendto, 1, ENOBUFS); }, ENOBUFS},
		{"receive", [] { sp::reply_failure(ENOBUFS); }, ENOBUFS},
		{"no such family", [] { sp::reply(sp::ack(-ENOENT)); }, EPROTONOSUPPORT},
		{"refused", [] { sp::reply(sp::ack(-EPERM)); }, EPERM},
		{"only an acknowledgement", [] { sp::reply(sp::ack(0)); }, ENOSYS},
		{"reply without id",
		 [] {
			 sp::reply(sp::message(GENL_ID_CTRL).genl(CTRL_CMD_NEWFAMILY).put_strz(2, "wireguard").data());
			 sp::reply(sp::ack(0));
		 },
		 ENOSYS},
		{"4-byte id",
		 [] {
			 sp::reply(sp::message(GENL_ID_CTRL).genl(CTRL_CMD_NEWFAMILY).put_u32(CTRL_ATTR_FAMILY_ID, 0x1d).data());
			 sp::reply(sp::ack(0));
		 },
		 ERANGE},
		{"other sequence", [] { sp::reply(with_header(sp::family_message(), 1, 0), false); }, EPROTO},
		{"other port", [] { sp::reply(with_header(sp::family_message(), 0, 77), false); }, ESRCH},
	};
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.name);
		sp::reset();
		c.script();
		alloc_seam_begin(c.fail_at);
		// Starts as null so that the check below shows a failed open hands out no connection.
		struct genl_conn *conn = nullptr;
		EXPECT_EQ(genl_conn_open(&conn, "wireguard", 1), -c.err);
		EXPECT_EQ(conn, nullptr);
		alloc_seam_end();
		EXPECT_EQ(alloc_seam_now().outstanding, 0);
		EXPECT_EQ(sp::open_sockets(), 0);
	}
}

// Counts the messages that reach the callback; returning MNL_CB_OK lets the run go on to the next
// one.
int count_data(const struct nlmsghdr *, void *data)
{
	++*static_cast<int *>(data);
	return MNL_CB_OK;
}

sp::bytes data_message(uint16_t flags = NLM_F_MULTI)
{
	return sp::message(sp::wireguard_family_id, flags).genl(WG_CMD_GET_DEVICE).data();
}

struct run_case {
	const char *name;
	std::vector<sp::bytes> datagrams;
	int result; // 0 or -errno
	int data_calls;
	bool stamp = true;
};

TEST_F(GenlConn, ReceiveRunEndsAsTheControlMessagesSay)
{
	// A run without error ends at a dump end or an acknowledgement. Error numbers of either sign
	// come back negative, and a dump end's error counts only if the message is flagged multipart.
	// In the two-datagram case the first holds 2 data messages and no end, so the run must receive
	// again for the third: 3 calls.
	const run_case cases[] = {
		{"dump end with error", {sp::done(-ENOENT)}, -ENOENT, 0},
		{"dump end with 0", {sp::done(0)}, 0, 0},
		{"dump end without payload", {sp::done(0, NLM_F_MULTI, false)}, 0, 0},
		{"dump end with error, not multipart", {sp::done(-ENOENT, 0)}, 0, 0},
		{"acknowledgement", {sp::ack(0)}, 0, 0},
		{"negative error", {sp::ack(-EACCES)}, -EACCES, 0},
		{"positive error", {sp::ack(EACCES)}, -EACCES, 0},
		{"short error message", {sp::short_ack(-EACCES, 32)}, -EBADMSG, 0},
		{"data over two datagrams", {sp::datagram({data_message(), data_message()}),
					     sp::datagram({data_message(), sp::done(0)})},
		 0, 3},
		{"skipped types", {sp::datagram({sp::message(0).data(), sp::message(5).data(), sp::message(15).data(),
						 sp::message(NLMSG_NOOP).data(), sp::message(NLMSG_OVERRUN).data(),
						 sp::ack(0)})},
		 0, 0},
		{"interrupted dump", {data_message(NLM_F_MULTI | NLM_F_DUMP_INTR)}, -EINTR, 0},
		{"sequence 0 accepted", {sp::datagram({with_header(data_message(), 0, 0), sp::done(0)})}, 0, 1, false},
		{"other sequence", {with_header(data_message(), 1, 0)}, -EPROTO, 0, false},
		{"other port", {with_header(data_message(), 0, 1234)}, -ESRCH, 0, false},
	};
	for (const run_case &c : cases) {
		SCOPED_TRACE(c.name);
		sp::reset();
		sp::reply_family();
		struct genl_conn *conn;
		ASSERT_EQ(genl_conn_open(&conn, "wireguard", 1), 0);
		// Preparing sets the connection's sequence number, against which the run checks the
		// replies, so it has to come before the receive.
		genl_conn_send(conn, genl_msg_prepare(conn, WG_CMD_GET_DEVICE, NLM_F_REQUEST | NLM_F_DUMP));
		sp::reply_all(c.datagrams, c.stamp);
		int calls = 0;
		EXPECT_EQ(genl_conn_recv_run(conn, count_data, &calls), c.result);
		EXPECT_EQ(calls, c.data_calls);
		// Nothing may be left queued: the run has to read up to the message that ends it.
		EXPECT_EQ(sp::pending(), 0u);
		genl_conn_close(conn);
	}
}

TEST_F(GenlConn, PreparedHeaderCarriesFamilyAndFreshSequence)
{
	sp::reply_family(0x33);
	struct genl_conn *conn;
	ASSERT_EQ(genl_conn_open(&conn, "wireguard", 1), 0);
	// Fills the buffer with nonzero bytes, so a header field that the preparation forgot to write,
	// such as the port or the reserved bytes, would not pass for 0.
	memset(conn->buf, 0xee, wgctl_buffer_size());
	struct nlmsghdr *nlh = genl_msg_prepare(conn, WG_CMD_SET_DEVICE, NLM_F_REQUEST | NLM_F_ACK);
	EXPECT_EQ(static_cast<void *>(nlh), static_cast<void *>(conn->buf));
	EXPECT_EQ(nlh->nlmsg_len, 20u);
	EXPECT_EQ(nlh->nlmsg_type, 0x33);
	EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
	EXPECT_EQ(nlh->nlmsg_seq, conn->seq);
	EXPECT_EQ(nlh->nlmsg_pid, 0u);
	// Command, the version given to the open, and two reserved bytes that must be zero.
	const uint8_t genl[] = {WG_CMD_SET_DEVICE, 1, 0, 0};
	EXPECT_EQ(memcmp(conn->buf + 16, genl, sizeof genl), 0);
	genl_conn_close(conn);
}

} // namespace
