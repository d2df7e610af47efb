// wg_set_device and wg_get_device on a real kernel's WireGuard device,
// beside a raw dump of the same device: a loop that sends the same dump
// request and only receives the kernel's messages, with a buffer of the
// same size, parsing nothing; and the same dump with every attribute walked
// through libmnl but nothing stored, the least any reader does.  The gaps
// are what walking the messages and making records cost.  It needs the
// kernel's WireGuard and root, so it runs in the lab, by hand:
//
//   router/lab/run --build build --file build/bin/bench_wgctl_kernel
//       -- bench_wgctl_kernel [PEERS] [ROUNDS]   (default 20000 peers, 5 rounds)
//
// It prints the figures and ratios; it exits 1 only when a call fails or
// the read gives back another number of peers than was written.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <vector>

#include "sample_tree.h"
#include "wgctl_api.h"

namespace {

constexpr const char device_name[] = "benchwg0";

double now_ms()
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

struct family_id {
	uint16_t id = 0;
};

int family_attr_cb(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(attr, MNL_TYPE_U16) >= 0)
		static_cast<family_id *>(data)->id = mnl_attr_get_u16(attr);
	return MNL_CB_OK;
}

int family_msg_cb(const nlmsghdr *nlh, void *data)
{
	return mnl_attr_parse(nlh, sizeof(genlmsghdr), family_attr_cb, data);
}

// The raw side: one socket and the family id, set up once, outside the timing.
struct raw_dumper {
	mnl_socket *nl = nullptr;
	uint16_t family = 0;
	unsigned seq = 0;
	std::vector<char> buf = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
};

nlmsghdr *put_request(char *buf, uint16_t type, uint16_t flags, uint8_t cmd, unsigned seq)
{
	nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = flags;
	nlh->nlmsg_seq = seq;
	auto *g = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
	g->cmd = cmd;
	g->version = 1;
	return nlh;
}

bool raw_open(raw_dumper &r)
{
	r.nl = mnl_socket_open(NETLINK_GENERIC);
	if (!r.nl || mnl_socket_bind(r.nl, 0, MNL_SOCKET_AUTOPID) < 0)
		return false;
	r.seq = static_cast<unsigned>(time(nullptr));
	nlmsghdr *nlh = put_request(r.buf.data(), GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, r.seq);
	mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
	if (mnl_socket_sendto(r.nl, nlh, nlh->nlmsg_len) < 0)
		return false;
	family_id fam;
	unsigned portid = mnl_socket_get_portid(r.nl);
	// Without an acknowledgement the answer is one message and nothing is
	// left on the socket for the first dump to trip over.
	ssize_t n = mnl_socket_recvfrom(r.nl, r.buf.data(), r.buf.size());
	if (n < 0 || mnl_cb_run(r.buf.data(), static_cast<size_t>(n), r.seq, portid, family_msg_cb, &fam) < 0)
		return false;
	r.family = fam.id;
	return r.family != 0;
}

// The walk a reader has to make at the least: every attribute at every level
// visited through libmnl, nothing stored but a count.
int walk_leaf_cb(const nlattr *, void *data)
{
	++*static_cast<long *>(data);
	return MNL_CB_OK;
}

int walk_ip_cb(const nlattr *attr, void *data)
{
	++*static_cast<long *>(data);
	return mnl_attr_parse_nested(attr, walk_leaf_cb, data);
}

int walk_peer_attr_cb(const nlattr *attr, void *data)
{
	++*static_cast<long *>(data);
	if (mnl_attr_get_type(attr) != WGPEER_A_ALLOWEDIPS)
		return MNL_CB_OK;
	return mnl_attr_parse_nested(attr, walk_ip_cb, data);
}

int walk_peer_cb(const nlattr *attr, void *data)
{
	++*static_cast<long *>(data);
	return mnl_attr_parse_nested(attr, walk_peer_attr_cb, data);
}

int walk_attr_cb(const nlattr *attr, void *data)
{
	++*static_cast<long *>(data);
	if (mnl_attr_get_type(attr) != WGDEVICE_A_PEERS)
		return MNL_CB_OK;
	return mnl_attr_parse_nested(attr, walk_peer_cb, data);
}

// One dump of the device; returns the bytes received, or -1.  With `walked`,
// every message's attributes are walked and counted into it.
long raw_dump(raw_dumper &r, long *walked = nullptr)
{
	nlmsghdr *nlh = put_request(r.buf.data(), r.family, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP,
				    WG_CMD_GET_DEVICE, ++r.seq);
	mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, device_name);
	if (mnl_socket_sendto(r.nl, nlh, nlh->nlmsg_len) < 0)
		return -1;
	long total = 0;
	for (;;) {
		ssize_t n = mnl_socket_recvfrom(r.nl, r.buf.data(), r.buf.size());
		if (n <= 0)
			return -1;
		total += n;
		int left = static_cast<int>(n);
		for (auto *m = reinterpret_cast<nlmsghdr *>(r.buf.data()); mnl_nlmsg_ok(m, left);
		     m = mnl_nlmsg_next(m, &left)) {
			if (m->nlmsg_seq != r.seq)
				continue;
			if (m->nlmsg_type == NLMSG_DONE)
				return total;
			if (m->nlmsg_type == NLMSG_ERROR)
				return -1;
			if (walked)
				mnl_attr_parse(m, sizeof(genlmsghdr), walk_attr_cb, walked);
		}
	}
}

struct timing {
	double best = 1e300;
	double sum = 0;
	int n = 0;
	void add(double ms)
	{
		best = ms < best ? ms : best;
		sum += ms;
		++n;
	}
	double mean() const { return n ? sum / n : 0; }
};

} // namespace

int main(int argc, char **argv)
{
	const size_t peers = argc > 1 ? strtoul(argv[1], nullptr, 10) : 20000;
	const int rounds = argc > 2 ? atoi(argv[2]) : 5;
	if (peers == 0 || rounds < 1) {
		fputs("usage: bench_wgctl_kernel [PEERS] [ROUNDS]\n", stderr);
		return 2;
	}

	wg_del_device(device_name);
	int rc = wg_add_device(device_name);
	if (rc < 0) {
		fprintf(stderr, "perf: wg_add_device: %s\n", strerror(-rc));
		return 1;
	}
	wg_device_rec *dev = sample_tree::make_device(device_name, peers, 2);
	wg_generate_private_key(dev->private_key);

	timing set_new, set_again, get, raw, raw_fresh, walk;
	double t = now_ms();
	rc = wg_set_device(dev);
	set_new.add(now_ms() - t);
	// Each further write replaces every peer; two are enough to see its cost.
	for (int i = 0; rc == 0 && i < 2; ++i) {
		t = now_ms();
		rc = wg_set_device(dev);
		set_again.add(now_ms() - t);
	}
	if (rc < 0) {
		fprintf(stderr, "perf: wg_set_device: %s\n", strerror(-rc));
		wg_free_device(dev);
		wg_del_device(device_name);
		return 1;
	}

	raw_dumper r;
	if (!raw_open(r)) {
		fprintf(stderr, "perf: cannot open the raw dump: %s\n", strerror(errno));
		return 1;
	}
	long bytes = 0;
	long attrs = 0;
	size_t got_peers = 0;
	// Interleaved, so that drift on a shared machine touches both sides alike.
	for (int i = 0; i < rounds; ++i) {
		t = now_ms();
		bytes = raw_dump(r);
		raw.add(now_ms() - t);
		wg_device_rec *read = nullptr;
		t = now_ms();
		rc = wg_get_device(&read, device_name);
		get.add(now_ms() - t);
		if (bytes < 0) {
			fprintf(stderr, "perf: raw dump failed: %s\n", strerror(errno));
			return 1;
		}
		if (rc < 0) {
			fprintf(stderr, "perf: wg_get_device: %s\n", strerror(-rc));
			return 1;
		}
		got_peers = sample_tree::count_peers(read);
		wg_free_device(read);
		// What wg_get_device pays besides the dump: its own socket and the
		// family lookup.
		raw_dumper fresh;
		t = now_ms();
		if (!raw_open(fresh) || raw_dump(fresh) < 0) {
			fprintf(stderr, "perf: raw dump failed: %s\n", strerror(errno));
			return 1;
		}
		mnl_socket_close(fresh.nl);
		raw_fresh.add(now_ms() - t);
		t = now_ms();
		if (raw_dump(r, &attrs) < 0) {
			fprintf(stderr, "perf: raw dump failed: %s\n", strerror(errno));
			return 1;
		}
		walk.add(now_ms() - t);
	}
	mnl_socket_close(r.nl);
	wg_free_device(dev);
	// Emptying the device first: deleting a link with thousands of peers
	// takes the kernel minutes under emulation, removing the peers seconds.
	sample_tree::tree empty = sample_tree::named_device(device_name);
	empty->flags = DEV_REPLACE_PEERS;
	t = now_ms();
	wg_set_device(empty.get());
	const double clear_ms = now_ms() - t;
	t = now_ms();
	wg_del_device(device_name);
	const double del_ms = now_ms() - t;

	printf("perf: device of %zu peers, 2 allowed IPs each; %d rounds, best (mean) in ms\n", peers, rounds);
	printf("perf: wg_set_device, new peers      %9.1f\n", set_new.best);
	printf("perf: wg_set_device, peers replaced %9.1f (%.1f)\n", set_again.best, set_again.mean());
	printf("perf: raw dump, %ld bytes       %9.1f (%.1f)\n", bytes, raw.best, raw.mean());
	printf("perf: raw dump, own socket+lookup  %9.1f (%.1f)\n", raw_fresh.best, raw_fresh.mean());
	printf("perf: raw dump walked by libmnl    %9.1f (%.1f), %ld attributes\n", walk.best, walk.mean(),
	       attrs / rounds);
	printf("perf: wg_get_device, %zu peers     %9.1f (%.1f)\n", got_peers, get.best, get.mean());
	printf("perf: wg_get_device / raw dump      %9.2f (target at most 1.10)\n", get.best / raw.best);
	printf("perf: wg_get_device / libmnl walk   %9.2f\n", get.best / walk.best);
	printf("perf: peers removed, then link deleted %6.1f, %.1f\n", clear_ms, del_ms);
	return got_peers == peers ? 0 : 1;
}
