// wg_set_device and wg_get_device on 20,000-peer devices, through the
// scripted netlink peer so that no kernel time is counted.
//
// set: ns per peer, the number of messages and that number over its lower
//      bound, ceil(bytes of all peer elements / usable message budget).
//      Beside it, libmnl writing the same peers into one unbounded buffer.
// get: a dump built once, split as the kernel splits it, replayed: ns per
//      peer at 2,000 and 20,000 peers (growth), beside a plain libmnl walk
//      of the same datagrams that visits every attribute and keeps nothing.
#include <benchmark/benchmark.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <libmnl/libmnl.h>
#include <malloc.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include "bench_ratio.h"
#include "sample_tree.h"
#include "scripted_peer.h"
#include "wgctl_api.h"
#include "wgctl_internal.h"

namespace sp = scripted_peer;
namespace st = sample_tree;

namespace {

constexpr size_t big = 20000;
constexpr size_t small = 2000;
constexpr size_t ips_per_peer = 4;

wg_device_rec *device(size_t peers)
{
	static std::map<size_t, wg_device_rec *> cache;
	auto &dev = cache[peers];
	if (!dev)
		dev = st::make_device("wg0", peers, ips_per_peer);
	return dev;
}

// ---- set -----------------------------------------------------------------

size_t attr_size(size_t payload) { return MNL_ALIGN(MNL_ATTR_HDRLEN + payload); }

// A peer element as the writer sends it when it is not split.
size_t peer_element_size(const wg_peer_rec *p)
{
	size_t n = MNL_ATTR_HDRLEN + attr_size(32);
	if (p->flags & PEER_HAS_PRESHARED_KEY)
		n += attr_size(32);
	if (p->endpoint.addr.sa_family == AF_INET)
		n += attr_size(sizeof p->endpoint.addr4);
	else if (p->endpoint.addr.sa_family == AF_INET6)
		n += attr_size(sizeof p->endpoint.addr6);
	if (p->flags & PEER_HAS_KEEPALIVE)
		n += attr_size(2);
	if (p->flags & (PEER_REMOVE_ME | PEER_REPLACE_ALLOWED_IPS))
		n += attr_size(4);
	if (p->first_allowed_ip) {
		n += MNL_ATTR_HDRLEN;
		for (const wg_allowed_ip_rec *ip = p->first_allowed_ip; ip; ip = ip->next_allowed_ip)
			n += MNL_ATTR_HDRLEN + attr_size(2) + attr_size(ip->family == AF_INET ? 4 : 16) + attr_size(1);
	}
	return n;
}

// What a message has left for peer elements once its headers, the name and
// the peers nest are in.
size_t usable_budget(const wg_device_rec *dev)
{
	return wgctl_buffer_size() - MNL_NLMSG_HDRLEN - MNL_ALIGN(sizeof(struct genlmsghdr)) -
	       attr_size(strlen(dev->name) + 1) - MNL_ATTR_HDRLEN;
}

size_t message_lower_bound(const wg_device_rec *dev)
{
	size_t total = 0;
	for (const wg_peer_rec *p = dev->first_peer; p; p = p->next_peer)
		total += peer_element_size(p);
	const size_t usable = usable_budget(dev);
	return (total + usable - 1) / usable;
}

// The messages the last set_device_ours round sent and their lower bound;
// the same for every round, since the tree does not change.
struct {
	double messages, bound;
} set_figures;

void set_device_ours(benchmark::State &state)
{
	wg_device_rec *dev = device(big);
	size_t messages = 0;
	bool failed = false;
	for (auto _ : state) {
		sp::reset();
		sp::record_requests(false);
		sp::reply_family();
		sp::auto_ack(true);
		if (wg_set_device(dev) != 0) {
			state.SkipWithError("wg_set_device failed");
			failed = true;
			break;
		}
		messages = sp::sent_count() - 1; // the family lookup is not a set message
	}
	const double bound = static_cast<double>(message_lower_bound(dev));
	state.counters["peers"] = static_cast<double>(big);
	state.counters["messages"] = static_cast<double>(messages);
	state.counters["lower_bound"] = bound;
	state.counters["msg_ratio"] = static_cast<double>(messages) / bound;
	state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(big));
	if (!failed)
		set_figures = {static_cast<double>(messages), bound};
}

// libmnl alone: the same attributes into one buffer, no budget, no sending.
void set_device_mnl_floor(benchmark::State &state)
{
	wg_device_rec *dev = device(big);
	std::vector<uint8_t> buf(8u << 20);
	for (auto _ : state) {
		struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
		mnl_nlmsg_put_extra_header(nlh, sizeof(struct genlmsghdr));
		mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, dev->name);
		struct nlattr *peers = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
		for (const wg_peer_rec *p = dev->first_peer; p; p = p->next_peer) {
			struct nlattr *e = mnl_attr_nest_start(nlh, 0);
			mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, 32, p->public_key);
			if (p->flags & PEER_HAS_PRESHARED_KEY)
				mnl_attr_put(nlh, WGPEER_A_PRESHARED_KEY, 32, p->preshared_key);
			if (p->endpoint.addr.sa_family == AF_INET)
				mnl_attr_put(nlh, WGPEER_A_ENDPOINT, sizeof p->endpoint.addr4, &p->endpoint);
			else if (p->endpoint.addr.sa_family == AF_INET6)
				mnl_attr_put(nlh, WGPEER_A_ENDPOINT, sizeof p->endpoint.addr6, &p->endpoint);
			if (p->flags & PEER_HAS_KEEPALIVE)
				mnl_attr_put_u16(nlh, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, p->keepalive_interval);
			mnl_attr_put_u32(nlh, WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS);
			struct nlattr *ips = mnl_attr_nest_start(nlh, WGPEER_A_ALLOWEDIPS);
			for (const wg_allowed_ip_rec *ip = p->first_allowed_ip; ip; ip = ip->next_allowed_ip) {
				struct nlattr *ie = mnl_attr_nest_start(nlh, 0);
				mnl_attr_put_u16(nlh, WGALLOWEDIP_A_FAMILY, ip->family);
				mnl_attr_put(nlh, WGALLOWEDIP_A_IPADDR, ip->family == AF_INET ? 4 : 16, &ip->ip6);
				mnl_attr_put_u8(nlh, WGALLOWEDIP_A_CIDR_MASK, ip->cidr);
				mnl_attr_nest_end(nlh, ie);
			}
			mnl_attr_nest_end(nlh, ips);
			mnl_attr_nest_end(nlh, e);
		}
		mnl_attr_nest_end(nlh, peers);
		benchmark::DoNotOptimize(nlh->nlmsg_len);
	}
	state.counters["peers"] = static_cast<double>(big);
	state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(big));
}

// ---- get -----------------------------------------------------------------

const std::vector<sp::bytes> &dump(size_t peers)
{
	static std::map<size_t, std::vector<sp::bytes>> cache;
	auto &d = cache[peers];
	if (d.empty())
		d = sp::device_dump(*device(peers), wgctl_buffer_size());
	return d;
}

void queue_dump(size_t peers)
{
	sp::reset();
	sp::record_requests(false);
	sp::reply_family();
	// Delivered from the prepared dump: a real receive has no copy of its
	// own to make and free for every datagram.
	for (const sp::bytes &d : dump(peers))
		sp::reply_shared(d);
}

void get_device_ours(benchmark::State &state, size_t peers)
{
	dump(peers);
	for (auto _ : state) {
		state.PauseTiming();
		queue_dump(peers);
		state.ResumeTiming();
		wg_device_rec *dev = nullptr;
		const int r = wg_get_device(&dev, "wg0");
		state.PauseTiming();
		const size_t got = r == 0 ? st::count_peers(dev) : 0;
		wg_free_device(dev);
		state.ResumeTiming();
		if (got != peers) {
			state.SkipWithError("wg_get_device read a different tree");
			break;
		}
	}
	state.counters["peers"] = static_cast<double>(peers);
	state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(peers));
}

int walk_attr(const struct nlattr *attr, void *data)
{
	++*static_cast<size_t *>(data);
	if (attr->nla_type & NLA_F_NESTED)
		return mnl_attr_parse_nested(attr, walk_attr, data);
	return MNL_CB_OK;
}

int walk_msg(const struct nlmsghdr *nlh, void *data)
{
	return mnl_attr_parse(nlh, sizeof(struct genlmsghdr), walk_attr, data);
}

// The same datagrams through libmnl's run and attribute walk, nothing kept.
void get_device_mnl_floor(benchmark::State &state, size_t peers)
{
	const auto &d = dump(peers);
	std::vector<uint8_t> buf(wgctl_buffer_size());
	for (auto _ : state) {
		size_t attrs = 0;
		for (const sp::bytes &dg : d) {
			memcpy(buf.data(), dg.data(), dg.size()); // as the receive copies
			mnl_cb_run(buf.data(), dg.size(), 0, 0, walk_msg, &attrs);
		}
		benchmark::DoNotOptimize(attrs);
	}
	state.counters["peers"] = static_cast<double>(peers);
	state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(peers));
}

// Rounds of each benchmark interleaved; the fastest round counts, so drift
// on a shared machine does not skew the ratios.
constexpr int rounds = 3;

std::string bench_name(const char *name, size_t peers)
{
	return std::string(name) + "/" + std::to_string(peers);
}

void register_rounds()
{
	for (int round = 0; round < rounds; ++round) {
		benchmark::RegisterBenchmark("set_device_ours", set_device_ours)->Unit(benchmark::kMillisecond)->MinTime(0.3);
		benchmark::RegisterBenchmark("set_device_mnl_floor", set_device_mnl_floor)
			->Unit(benchmark::kMillisecond)->MinTime(0.3);
		for (const size_t n : {small, big}) {
			benchmark::RegisterBenchmark(bench_name("get_device_ours", n).c_str(), get_device_ours, n)
				->Unit(benchmark::kMillisecond)->MinTime(0.3);
			benchmark::RegisterBenchmark(bench_name("get_device_mnl_floor", n).c_str(), get_device_mnl_floor, n)
				->Unit(benchmark::kMillisecond)->MinTime(0.3);
		}
	}
}

// The fastest ns per peer of a benchmark over `peers` peers; NAN when it did
// not run.
double ns_per_peer(const fastest_reporter &rep, const std::string &name, size_t peers)
{
	const double ns = rep.ns(name);
	return ns > 0 ? ns / static_cast<double>(peers) : NAN;
}

} // namespace

int main(int argc, char **argv)
{
	// Every get allocates a whole tree and the round frees it; glibc would
	// then hand the top of the heap back to the kernel, and the next read
	// would pay for faulting in fresh zeroed pages (about 200 ns a peer
	// here) instead of reusing the blocks, as a caller with a warm heap does.
	// Keep the heap, so the reader's own allocations are what is timed.
	mallopt(M_TRIM_THRESHOLD, INT_MAX);
	register_rounds();
	fastest_reporter rep(fastest_reporter::by_function);
	if (!run_benchmarks(argc, argv, rep))
		return 1;

	const double set_ours = ns_per_peer(rep, "set_device_ours", big);
	if (!std::isnan(set_ours)) {
		std::printf("set %zu peers: %.1f ns/peer; %.0f messages, lower bound %.0f, ratio %.4f (target <= 1.02)\n",
			    big, set_ours, set_figures.messages, set_figures.bound,
			    set_figures.messages / set_figures.bound);
		const double set_floor = ns_per_peer(rep, "set_device_mnl_floor", big);
		std::printf("ratio set ours/libmnl unbounded encoder: %.2f (%.1f ns / %.1f ns per peer)\n",
			    set_ours / set_floor, set_ours, set_floor);
	}
	for (const size_t n : {small, big}) {
		const double ours = ns_per_peer(rep, bench_name("get_device_ours", n), n);
		const double floor = ns_per_peer(rep, bench_name("get_device_mnl_floor", n), n);
		std::printf("get %zu peers: %.1f ns/peer; ratio ours/libmnl walk: %.2f (%.1f ns; up to 2.5 is fine)\n",
			    n, ours, ours / floor, floor);
	}
	std::printf("get growth %zu -> %zu peers: ns/peer ratio %.2f (1.00 is linear)\n", small, big,
		    ns_per_peer(rep, bench_name("get_device_ours", big), big) /
			    ns_per_peer(rep, bench_name("get_device_ours", small), small));
	return 0;
}
