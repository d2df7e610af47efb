#include "scripted_peer.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>

/* The library's handle is opaque to its users; this one keeps what the
 * kernel would know of the socket. */
struct mnl_socket {
	int bus;
	bool cap_ack; /* NETLINK_CAP_ACK set: error acknowledgements carry no echo */
};

namespace scripted_peer {
namespace {

struct recv_event {
	bytes datagram;
	int err;
	bool stamp;
	const bytes *shared; /* delivered instead of `datagram` when set */
};

struct state {
	std::deque<recv_event> script;
	std::vector<bytes> requests;
	std::vector<size_t> delivered_before;
	std::map<std::pair<call, unsigned>, int> failures;
	std::map<call, unsigned> calls;
	size_t delivered = 0;
	size_t underruns = 0;
	int open = 0;
	int last_bus = -1;
	size_t last_recv_size = 0;
	bool auto_ack = false;
	bool record = true;
	size_t sent = 0;
	uint32_t last_seq = 0;
	bytes last_request; /* the latest request, which error acknowledgements answer */
};

state &st()
{
	static state s;
	return s;
}

constexpr uint32_t fake_port_id = 0x5ca1ab1e;

/* 0, or the error this call of `which` is scripted to fail with. */
int scripted_failure(call which)
{
	const unsigned n = ++st().calls[which];
	auto it = st().failures.find({which, n});
	return it == st().failures.end() ? 0 : it->second;
}

/* Built once: a benchmark acknowledges thousands of messages. */
const bytes &ack_ok()
{
	static const bytes a = ack(0);
	return a;
}

void stamp(uint8_t *buf, size_t len)
{
	int left = static_cast<int>(len);
	/* libmnl compares lengths as signed numbers: a header claiming 2 GiB or
	 * more would pass its check, so such a reply goes out unstamped. */
	for (auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
	     mnl_nlmsg_ok(nlh, left) && nlh->nlmsg_len <= INT32_MAX; nlh = mnl_nlmsg_next(nlh, &left)) {
		nlh->nlmsg_seq = st().last_seq;
		nlh->nlmsg_pid = fake_port_id;
	}
}

constexpr size_t bare_ack_len = NLMSG_HDRLEN + sizeof(struct nlmsgerr);

/* Whether a message of a scripted datagram is an acknowledgement as ack()
 * builds it, which is delivered the way the kernel answers the request. */
bool is_bare_ack(const struct nlmsghdr *nlh)
{
	return nlh->nlmsg_type == NLMSG_ERROR && nlh->nlmsg_len == bare_ack_len;
}

int ack_error(const struct nlmsghdr *nlh)
{
	int error;
	memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof error);
	return error;
}

/* Whether the kernel would echo the whole request in this acknowledgement:
 * it does for a refusal, unless the socket asked it not to. */
bool echoes_request(const struct nlmsghdr *nlh, bool cap_ack)
{
	return is_bare_ack(nlh) && ack_error(nlh) != 0 && !cap_ack &&
	       st().last_request.size() >= sizeof(struct nlmsghdr);
}

bool any_echo(const bytes &datagram, bool cap_ack)
{
	int left = static_cast<int>(datagram.size());
	for (auto *nlh = reinterpret_cast<const struct nlmsghdr *>(datagram.data());
	     mnl_nlmsg_ok(nlh, left) && nlh->nlmsg_len <= INT32_MAX; nlh = mnl_nlmsg_next(nlh, &left))
		if (echoes_request(nlh, cap_ack))
			return true;
	return false;
}

/* The datagram with each refusal grown by the request it echoes: the
 * acknowledgement's nlmsgerr then holds the whole request, header and
 * payload, as the kernel sends it to a socket without NETLINK_CAP_ACK. */
bytes with_echoes(const bytes &datagram, bool cap_ack)
{
	bytes out;
	const bytes &req = st().last_request;
	size_t at = 0;
	while (at + sizeof(struct nlmsghdr) <= datagram.size()) {
		struct nlmsghdr h;
		memcpy(&h, datagram.data() + at, sizeof h);
		if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size() - at)
			break;
		const size_t step = MNL_ALIGN(h.nlmsg_len) < datagram.size() - at ? MNL_ALIGN(h.nlmsg_len)
										 : datagram.size() - at;
		const size_t start = out.size();
		out.insert(out.end(), datagram.begin() + at, datagram.begin() + at + step);
		if (echoes_request(reinterpret_cast<const struct nlmsghdr *>(datagram.data() + at), cap_ack)) {
			const size_t payload = req.size() - sizeof(struct nlmsghdr);
			out.resize(start + MNL_ALIGN(bare_ack_len + payload));
			memcpy(out.data() + start + bare_ack_len, req.data() + sizeof(struct nlmsghdr), payload);
			const uint32_t len = static_cast<uint32_t>(bare_ack_len + payload);
			memcpy(out.data() + start, &len, sizeof len);
		}
		at += step;
	}
	out.insert(out.end(), datagram.begin() + static_cast<std::ptrdiff_t>(at), datagram.end());
	return out;
}

/* Each acknowledgement, bare or grown by its echo, names the request it
 * answers by its header, and says NLM_F_CAPPED where it carries no echo. */
void fill_acks(uint8_t *buf, size_t len)
{
	const bytes &req = st().last_request;
	if (req.size() < sizeof(struct nlmsghdr))
		return;
	const size_t echoed_len = bare_ack_len + req.size() - sizeof(struct nlmsghdr);
	int left = static_cast<int>(len);
	for (auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
	     mnl_nlmsg_ok(nlh, left) && nlh->nlmsg_len <= INT32_MAX; nlh = mnl_nlmsg_next(nlh, &left)) {
		if (nlh->nlmsg_type != NLMSG_ERROR || (nlh->nlmsg_len != bare_ack_len && nlh->nlmsg_len != echoed_len))
			continue;
		auto *err = static_cast<struct nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
		memcpy(&err->msg, req.data(), sizeof err->msg);
		if (nlh->nlmsg_len == bare_ack_len)
			nlh->nlmsg_flags |= NLM_F_CAPPED;
	}
}

} // namespace

void reset()
{
	st() = state{};
}

void reply(bytes datagram, bool stamp)
{
	st().script.push_back({std::move(datagram), 0, stamp, nullptr});
}

void reply_shared(const bytes &datagram, bool stamp)
{
	st().script.push_back({{}, 0, stamp, &datagram});
}

void reply_all(const std::vector<bytes> &datagrams, bool stamp)
{
	for (const bytes &d : datagrams)
		reply(d, stamp);
}

void reply_failure(int err)
{
	st().script.push_back({{}, err, false, nullptr});
}

void auto_ack(bool on)
{
	st().auto_ack = on;
}

void fail_call(call which, unsigned n, int err)
{
	st().failures[{which, n}] = err;
}

const std::vector<bytes> &requests() { return st().requests; }

uint32_t seq_of(const bytes &request)
{
	struct nlmsghdr h;
	memcpy(&h, request.data(), sizeof h);
	return h.nlmsg_seq;
}

void record_requests(bool on) { st().record = on; }
size_t sent_count() { return st().sent; }
const std::vector<size_t> &delivered_before() { return st().delivered_before; }
size_t delivered() { return st().delivered; }
size_t pending() { return st().script.size(); }
size_t underruns() { return st().underruns; }
int open_sockets() { return st().open; }
int last_bus() { return st().last_bus; }
size_t last_recv_size() { return st().last_recv_size; }
uint32_t port_id() { return fake_port_id; }

message::message(uint16_t type, uint16_t flags, uint32_t seq) : buf_(1 << 16)
{
	struct nlmsghdr *h = mnl_nlmsg_put_header(buf_.data());
	h->nlmsg_type = type;
	h->nlmsg_flags = flags;
	h->nlmsg_seq = seq;
}

message &message::genl(uint8_t cmd, uint8_t version)
{
	auto *g = static_cast<struct genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh(), sizeof(struct genlmsghdr)));
	g->cmd = cmd;
	g->version = version;
	return *this;
}

message &message::extra(size_t len)
{
	mnl_nlmsg_put_extra_header(nlh(), len);
	return *this;
}

message &message::put(uint16_t type, const void *data, size_t len)
{
	mnl_attr_put(nlh(), type, len, data);
	return *this;
}

message &message::put_strz(uint16_t type, const char *s)
{
	mnl_attr_put_strz(nlh(), type, s);
	return *this;
}

message &message::begin(uint16_t type)
{
	nests_.push_back(mnl_attr_nest_start(nlh(), type));
	return *this;
}

message &message::end()
{
	mnl_attr_nest_end(nlh(), nests_.back());
	nests_.pop_back();
	return *this;
}

bytes message::data() const
{
	const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf_.data());
	return bytes(buf_.begin(), buf_.begin() + h->nlmsg_len);
}

bytes datagram(std::initializer_list<bytes> messages)
{
	bytes out;
	for (const bytes &m : messages)
		out.insert(out.end(), m.begin(), m.end());
	return out;
}

bytes ack(int error)
{
	message m(NLMSG_ERROR);
	struct nlmsgerr err = {};
	err.error = error;
	auto *p = mnl_nlmsg_put_extra_header(m.nlh(), sizeof err);
	memcpy(p, &err, sizeof err);
	return m.data();
}

bytes short_ack(int error, uint32_t len)
{
	bytes m = ack(error);
	m.resize(len);
	memcpy(m.data(), &len, sizeof len);
	return m;
}

bytes done(int error, uint16_t flags, bool with_error)
{
	message m(NLMSG_DONE, flags);
	if (with_error)
		memcpy(mnl_nlmsg_put_extra_header(m.nlh(), sizeof error), &error, sizeof error);
	return m.data();
}

bytes family_message(uint16_t id)
{
	return message(GENL_ID_CTRL)
		.genl(CTRL_CMD_NEWFAMILY, 2)
		.put_strz(CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME)
		.put_u16(CTRL_ATTR_FAMILY_ID, id)
		.put_u32(CTRL_ATTR_VERSION, WG_GENL_VERSION)
		.put_u32(CTRL_ATTR_HDRSIZE, 0)
		.put_u32(CTRL_ATTR_MAXATTR, WGDEVICE_A_MAX)
		.data();
}

void reply_family(uint16_t id)
{
	reply(family_message(id));
	reply(ack(0));
}

namespace {

/* The kernel's order of a peer's own attributes in a dump. */
bool dump_peer_attrs(struct nlmsghdr *nlh, size_t budget, const wg_peer_rec &p, bool starting)
{
	if (!mnl_attr_put_check(nlh, budget, WGPEER_A_PUBLIC_KEY, sizeof p.public_key, p.public_key))
		return false;
	if (!starting)
		return true;
	const size_t ep_len = p.endpoint.addr.sa_family == AF_INET    ? sizeof p.endpoint.addr4
			      : p.endpoint.addr.sa_family == AF_INET6 ? sizeof p.endpoint.addr6
								      : 0;
	return mnl_attr_put_check(nlh, budget, WGPEER_A_PRESHARED_KEY, sizeof p.preshared_key, p.preshared_key) &&
	       mnl_attr_put_check(nlh, budget, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof p.last_handshake_time,
				  &p.last_handshake_time) &&
	       mnl_attr_put_u16_check(nlh, budget, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, p.keepalive_interval) &&
	       mnl_attr_put_u64_check(nlh, budget, WGPEER_A_TX_BYTES, p.tx_bytes) &&
	       mnl_attr_put_u64_check(nlh, budget, WGPEER_A_RX_BYTES, p.rx_bytes) &&
	       mnl_attr_put_u32_check(nlh, budget, WGPEER_A_PROTOCOL_VERSION, 1) &&
	       (!ep_len || mnl_attr_put_check(nlh, budget, WGPEER_A_ENDPOINT, ep_len, &p.endpoint));
}

bool dump_allowed_ip(struct nlmsghdr *nlh, size_t budget, const wg_allowed_ip_rec &ip)
{
	struct nlattr *e = mnl_attr_nest_start_check(nlh, budget, 0);
	if (!e)
		return false;
	const size_t len = ip.family == AF_INET ? sizeof ip.ip4 : sizeof ip.ip6;
	if (!mnl_attr_put_u8_check(nlh, budget, WGALLOWEDIP_A_CIDR_MASK, ip.cidr) ||
	    !mnl_attr_put_u16_check(nlh, budget, WGALLOWEDIP_A_FAMILY, ip.family) ||
	    !mnl_attr_put_check(nlh, budget, WGALLOWEDIP_A_IPADDR, len, &ip.ip6)) {
		mnl_attr_nest_cancel(nlh, e);
		return false;
	}
	mnl_attr_nest_end(nlh, e);
	return true;
}

/* Returns false when the message is full; the cursors then name what is left. */
bool dump_peer(struct nlmsghdr *nlh, size_t budget, const wg_peer_rec &p, const wg_allowed_ip_rec *&ip)
{
	struct nlattr *pn = mnl_attr_nest_start_check(nlh, budget, 0);
	if (!pn)
		return false;
	const bool starting = ip == nullptr;
	if (!dump_peer_attrs(nlh, budget, p, starting)) {
		mnl_attr_nest_cancel(nlh, pn);
		return false;
	}
	if (starting)
		ip = p.first_allowed_ip;
	struct nlattr *ips = mnl_attr_nest_start_check(nlh, budget, WGPEER_A_ALLOWEDIPS);
	if (!ips) {
		mnl_attr_nest_end(nlh, pn);
		return false;
	}
	for (; ip; ip = ip->next_allowed_ip) {
		if (!dump_allowed_ip(nlh, budget, *ip)) {
			mnl_attr_nest_end(nlh, ips);
			mnl_attr_nest_end(nlh, pn);
			return false;
		}
	}
	mnl_attr_nest_end(nlh, ips);
	mnl_attr_nest_end(nlh, pn);
	return true;
}

} // namespace

std::vector<bytes> device_dump(const wg_device_rec &dev, size_t budget, uint16_t family_id)
{
	std::vector<bytes> out;
	bytes buf(budget);
	const wg_peer_rec *peer = dev.first_peer;
	const wg_allowed_ip_rec *ip = nullptr;
	bool first = true;
	do {
		struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
		nlh->nlmsg_type = family_id;
		nlh->nlmsg_flags = NLM_F_MULTI;
		auto *g = static_cast<struct genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct genlmsghdr)));
		g->cmd = WG_CMD_GET_DEVICE;
		g->version = WG_GENL_VERSION;
		if (first) {
			mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, dev.listen_port);
			mnl_attr_put_u32(nlh, WGDEVICE_A_FWMARK, dev.fwmark);
			mnl_attr_put_u32(nlh, WGDEVICE_A_IFINDEX, dev.ifindex);
			mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, dev.name);
			if (dev.flags & DEV_HAS_PRIVATE_KEY) {
				mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, sizeof dev.private_key, dev.private_key);
				mnl_attr_put(nlh, WGDEVICE_A_PUBLIC_KEY, sizeof dev.public_key, dev.public_key);
			}
			first = false;
		}
		struct nlattr *peers = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
		for (; peer; peer = peer->next_peer, ip = nullptr)
			if (!dump_peer(nlh, budget, *peer, ip))
				break;
		mnl_attr_nest_end(nlh, peers);
		out.emplace_back(buf.begin(), buf.begin() + nlh->nlmsg_len);
	} while (peer);

	const bytes end = done(0);
	if (out.back().size() + end.size() <= budget)
		out.back().insert(out.back().end(), end.begin(), end.end());
	else
		out.push_back(end);
	return out;
}

bytes link(const char *name, const char *kind, uint16_t flags)
{
	message m(RTM_NEWLINK, flags);
	m.extra(sizeof(struct ifinfomsg));
	if (name)
		m.put_strz(IFLA_IFNAME, name);
	m.put_u32(IFLA_MTU, 1420);
	if (kind)
		m.begin(IFLA_LINKINFO).put_strz(IFLA_INFO_KIND, kind).end();
	return m.data();
}

std::vector<bytes> link_dump(const std::vector<std::string> &names)
{
	std::vector<bytes> out;
	for (size_t i = 0; i < names.size(); i += 50) {
		bytes d;
		for (size_t j = i; j < i + 50 && j < names.size(); ++j) {
			const bytes m = link(names[j].c_str(), "wireguard");
			d.insert(d.end(), m.begin(), m.end());
		}
		out.push_back(d);
	}
	out.push_back(done(0));
	return out;
}

} // namespace scripted_peer

using namespace scripted_peer;

extern "C" {

struct mnl_socket *mnl_socket_open(int bus)
{
	if (const int err = scripted_failure(call::open)) {
		errno = err;
		return nullptr;
	}
	st().last_bus = bus;
	++st().open;
	return new mnl_socket{bus, false};
}

int mnl_socket_bind(struct mnl_socket *, unsigned int, pid_t)
{
	if (const int err = scripted_failure(call::bind)) {
		errno = err;
		return -1;
	}
	return 0;
}

unsigned int mnl_socket_get_portid(const struct mnl_socket *)
{
	return fake_port_id;
}

int mnl_socket_setsockopt(const struct mnl_socket *nl, int type, void *buf, socklen_t len)
{
	int on = 0;
	if (type == NETLINK_CAP_ACK && len >= sizeof on) {
		memcpy(&on, buf, sizeof on);
		const_cast<struct mnl_socket *>(nl)->cap_ack = on != 0;
	}
	return 0;
}

ssize_t mnl_socket_sendto(const struct mnl_socket *, const void *req, size_t siz)
{
	if (const int err = scripted_failure(call::sendto)) {
		errno = err;
		return -1;
	}
	const auto *p = static_cast<const uint8_t *>(req);
	++st().sent;
	st().last_seq = 0;
	if (siz >= sizeof(struct nlmsghdr)) {
		struct nlmsghdr h;
		memcpy(&h, p, sizeof h);
		st().last_seq = h.nlmsg_seq;
	}
	st().last_request.assign(p, p + siz);
	if (st().record) {
		st().requests.emplace_back(p, p + siz);
		st().delivered_before.push_back(st().delivered);
	}
	return static_cast<ssize_t>(siz);
}

ssize_t mnl_socket_recvfrom(const struct mnl_socket *nl, void *buf, size_t siz)
{
	st().last_recv_size = siz;
	if (const int err = scripted_failure(call::recvfrom)) {
		errno = err;
		return -1;
	}
	if (st().script.empty()) {
		if (!st().auto_ack) {
			++st().underruns;
			errno = EAGAIN;
			return -1;
		}
		reply_shared(ack_ok());
	}
	recv_event ev = std::move(st().script.front());
	st().script.pop_front();
	if (ev.err) {
		errno = ev.err;
		return -1;
	}
	++st().delivered;
	const bytes *scripted = ev.shared ? ev.shared : &ev.datagram;
	/* A stamped refusal answers the latest request as the kernel would. */
	bytes echoed;
	if (ev.stamp && any_echo(*scripted, nl->cap_ack)) {
		echoed = with_echoes(*scripted, nl->cap_ack);
		scripted = &echoed;
	}
	const bytes &datagram = *scripted;
	/* As the real receive: a datagram larger than the buffer is cut and refused. */
	const size_t n = datagram.size() < siz ? datagram.size() : siz;
	if (n)
		memcpy(buf, datagram.data(), n);
	if (datagram.size() > siz) {
		errno = ENOSPC;
		return -1;
	}
	if (ev.stamp) {
		stamp(static_cast<uint8_t *>(buf), n);
		fill_acks(static_cast<uint8_t *>(buf), n);
	}
	return static_cast<ssize_t>(n);
}

int mnl_socket_close(struct mnl_socket *nl)
{
	--st().open;
	delete nl;
	return 0;
}

} // extern "C"
