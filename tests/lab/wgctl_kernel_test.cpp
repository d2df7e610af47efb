/*
 * The device functions of libs2s.so against the lab's real kernel: links
 * made, listed and deleted, a large device written and read back field by
 * field, peers removed and replaced.  Runs as root inside the lab VM; the
 * WithoutModule cases run only while the wireguard module is unloaded.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sample_tree.h"
#include "wgctl_api.h"

namespace {

bool module_loaded()
{
	struct stat st;
	return stat("/sys/module/wireguard", &st) == 0;
}

std::vector<std::string> wireguard_names()
{
	std::vector<std::string> names;
	char *list = wg_list_device_names();
	if (!list)
		return names;
	for (const char *p = list; *p; p += strlen(p) + 1)
		names.emplace_back(p);
	free(list);
	return names;
}

bool listed(const char *name)
{
	for (const std::string &n : wireguard_names())
		if (n == name)
			return true;
	return false;
}

sample_tree::tree read_device(const char *name)
{
	wg_device_rec *dev = nullptr;
	int rc = wg_get_device(&dev, name);
	EXPECT_EQ(rc, 0) << "wg_get_device(" << name << "): " << strerror(-rc);
	return sample_tree::tree(dev);
}

class Kernel : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!module_loaded())
			GTEST_SKIP() << "the wireguard module is not loaded";
	}
	/* The peers go first: deleting a link that still has thousands of them
	 * takes the kernel a minute under emulation, removing them a moment. */
	void TearDown() override
	{
		for (const char *n : made) {
			sample_tree::tree empty = sample_tree::named_device(n);
			empty->flags = DEV_REPLACE_PEERS;
			wg_set_device(empty.get());
			wg_del_device(n);
		}
	}
	void add(const char *name)
	{
		ASSERT_EQ(wg_add_device(name), 0) << name;
		made.push_back(name);
	}
	std::vector<const char *> made;
};

TEST_F(Kernel, LinksAreAddedListedAndDeletedWithTheKernelsErrors)
{
	/* A link of another kind must not be listed. */
	ASSERT_EQ(system("ip link add labveth0 type veth peer name labveth1"), 0);
	add("labwg0");
	add("labwg1");
	add("fifteen-chars-x");

	std::vector<std::string> names = wireguard_names();
	EXPECT_EQ(names, (std::vector<std::string>{"labwg0", "labwg1", "fifteen-chars-x"}));
	EXPECT_NE(if_nametoindex("labwg0"), 0u);

	errno = 0;
	EXPECT_EQ(wg_add_device("labwg0"), -EEXIST);
	EXPECT_EQ(errno, EEXIST);

	EXPECT_EQ(wg_del_device("labwg1"), 0);
	EXPECT_FALSE(listed("labwg1"));
	EXPECT_TRUE(listed("labwg0"));
	errno = 0;
	EXPECT_EQ(wg_del_device("labwg1"), -ENODEV);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(wg_del_device("no-such-link"), -ENODEV);
	EXPECT_EQ(system("ip link del labveth0"), 0);
}

TEST_F(Kernel, ListOfNoDeviceIsOneEmptyName)
{
	char *list = wg_list_device_names();
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list[0], '\0');
	free(list);
}

TEST_F(Kernel, UnknownDeviceIsTheKernelsNoSuchDevice)
{
	wg_device_rec *dev = reinterpret_cast<wg_device_rec *>(1);
	EXPECT_EQ(wg_get_device(&dev, "no-such-wg"), -ENODEV);
	EXPECT_EQ(dev, nullptr);
	EXPECT_EQ(errno, ENODEV);
	sample_tree::tree bare = sample_tree::named_device("no-such-wg");
	EXPECT_EQ(wg_set_device(bare.get()), -ENODEV);
}

/* Names no interface can have (refused before anything is sent, alike by
 * every function, or by the kernel for a character it does not take),
 * interfaces of another kind and allowed IPs the kernel refuses: the
 * answers the header tells callers. */
TEST_F(Kernel, KernelRefusalsReachTheCaller)
{
	add("labwg2");
	const char *const long_name = "sixteen-chars-xx";
	sample_tree::tree not_wg = sample_tree::named_device("lo");
	sample_tree::tree bad_cidr = sample_tree::named_device("labwg2");
	sample_tree::add_ipv4(sample_tree::add_peer(bad_cidr.get(), 1), 0x0a000000, 33);
	sample_tree::tree bad_family = sample_tree::named_device("labwg2");
	sample_tree::add_ipv4(sample_tree::add_peer(bad_family.get(), 2), 0x0a000000, 8)->family = AF_UNIX;
	wg_device_rec *dev = nullptr;

	struct {
		const char *name;
		int rc;
		int err;
	} const cases[] = {
		{"add, 16 characters", wg_add_device(long_name), ENAMETOOLONG},
		{"delete, 16 characters", wg_del_device(long_name), ENAMETOOLONG},
		{"read, 16 characters", wg_get_device(&dev, long_name), ENAMETOOLONG},
		{"read, not WireGuard", wg_get_device(&dev, "lo"), EOPNOTSUPP},
		{"read, empty name", wg_get_device(&dev, ""), EINVAL},
		{"add, empty name", wg_add_device(""), EINVAL},
		{"add, a name with a slash", wg_add_device("lab/wg"), EINVAL},
		{"delete, loopback", wg_del_device("lo"), EOPNOTSUPP},
		{"write, not WireGuard", wg_set_device(not_wg.get()), EOPNOTSUPP},
		{"write, IPv4 prefix 33", wg_set_device(bad_cidr.get()), EINVAL},
		{"write, allowed IP of another family", wg_set_device(bad_family.get()), EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.rc, -c.err) << strerror(-c.rc);
	}
	EXPECT_EQ(dev, nullptr);
}

/* A refused request that fills a whole message: the kernel's reason must
 * come back, not the receive's complaint about an acknowledgement too large
 * for its buffer because it echoed the request. */
TEST_F(Kernel, RefusedFullMessageGivesTheKernelsError)
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	sample_tree::tree dev(sample_tree::make_filling_device("no-such-wg", page < 8192 ? page : 8192));
	errno = 0;
	EXPECT_EQ(wg_set_device(dev.get()), -ENODEV);
	EXPECT_EQ(errno, ENODEV);
}

void expect_same_endpoint(const wg_endpoint_rec &want, const wg_endpoint_rec &got, size_t i)
{
	ASSERT_EQ(got.addr.sa_family, want.addr.sa_family) << "peer " << i;
	if (want.addr.sa_family == AF_INET) {
		EXPECT_EQ(got.addr4.sin_port, want.addr4.sin_port) << "peer " << i;
		EXPECT_EQ(got.addr4.sin_addr.s_addr, want.addr4.sin_addr.s_addr) << "peer " << i;
	} else if (want.addr.sa_family == AF_INET6) {
		EXPECT_EQ(got.addr6.sin6_port, want.addr6.sin6_port) << "peer " << i;
		EXPECT_EQ(memcmp(&got.addr6.sin6_addr, &want.addr6.sin6_addr, 16), 0) << "peer " << i;
		EXPECT_EQ(got.addr6.sin6_flowinfo, want.addr6.sin6_flowinfo) << "peer " << i;
		EXPECT_EQ(got.addr6.sin6_scope_id, want.addr6.sin6_scope_id) << "peer " << i;
	}
}

/* Allowed IPs in the order they were written, which is the order the kernel
 * keeps them in. */
void expect_same_allowed_ips(const wg_peer_rec &want, const wg_peer_rec &got, size_t i)
{
	const wg_allowed_ip_rec *w = want.first_allowed_ip;
	const wg_allowed_ip_rec *g = got.first_allowed_ip;
	const wg_allowed_ip_rec *last = nullptr;
	size_t j = 0;
	for (; w && g; w = w->next_allowed_ip, last = g, g = g->next_allowed_ip, ++j) {
		ASSERT_EQ(g->family, w->family) << "peer " << i << " ip " << j;
		ASSERT_EQ(g->cidr, w->cidr) << "peer " << i << " ip " << j;
		const size_t len = w->family == AF_INET ? 4 : 16;
		ASSERT_EQ(memcmp(&g->ip6, &w->ip6, len), 0) << "peer " << i << " ip " << j;
	}
	EXPECT_EQ(w, nullptr) << "peer " << i << ": the kernel returned fewer allowed IPs";
	EXPECT_EQ(g, nullptr) << "peer " << i << ": the kernel returned more allowed IPs";
	EXPECT_EQ(got.last_allowed_ip, last) << "peer " << i;
}

void expect_same_peer(const wg_peer_rec &want, const wg_peer_rec &got, size_t i)
{
	ASSERT_EQ(memcmp(got.public_key, want.public_key, 32), 0) << "peer " << i;
	const uint32_t has = PEER_HAS_PUBLIC_KEY | (want.flags & PEER_HAS_PRESHARED_KEY);
	EXPECT_EQ(got.flags, has) << "peer " << i;
	if (want.flags & PEER_HAS_PRESHARED_KEY)
		EXPECT_EQ(memcmp(got.preshared_key, want.preshared_key, 32), 0) << "peer " << i;
	else
		EXPECT_TRUE(wg_key_is_zero(got.preshared_key)) << "peer " << i;
	expect_same_endpoint(want.endpoint, got.endpoint, i);
	EXPECT_EQ(got.keepalive_interval, want.flags & PEER_HAS_KEEPALIVE ? want.keepalive_interval : 0)
		<< "peer " << i;
	EXPECT_EQ(got.last_handshake_time.tv_sec, 0) << "peer " << i;
	EXPECT_EQ(got.last_handshake_time.tv_nsec, 0) << "peer " << i;
	EXPECT_EQ(got.rx_bytes, 0u) << "peer " << i;
	EXPECT_EQ(got.tx_bytes, 0u) << "peer " << i;
	expect_same_allowed_ips(want, got, i);
}

void expect_same_peers(const wg_device_rec &want, const wg_device_rec &got)
{
	const wg_peer_rec *w = want.first_peer;
	const wg_peer_rec *g = got.first_peer;
	const wg_peer_rec *last = nullptr;
	size_t i = 0;
	for (; w && g; w = w->next_peer, last = g, g = g->next_peer, ++i) {
		expect_same_peer(*w, *g, i);
		if (::testing::Test::HasFatalFailure())
			return;
	}
	EXPECT_EQ(w, nullptr) << "the kernel returned " << i << " peers, fewer than written";
	EXPECT_EQ(g, nullptr) << "the kernel returned more peers than written";
	EXPECT_EQ(got.last_peer, last);
}

/* Takes peer `index` (counted from 0, not the first) out of the tree. */
void unlink_peer(wg_device_rec *dev, size_t index)
{
	wg_peer_rec *before = dev->first_peer;
	for (size_t i = 1; i < index; ++i)
		before = before->next_peer;
	wg_peer_rec *gone = before->next_peer;
	before->next_peer = gone->next_peer;
	if (dev->last_peer == gone)
		dev->last_peer = before;
	gone->next_peer = nullptr;
	sample_tree::tree holder = sample_tree::named_device("");
	holder->first_peer = holder->last_peer = gone;
}

constexpr size_t many_peers = 3000;
constexpr size_t big_peer_ips = 1500;

/* The sample device with a real private key, and one more peer whose allowed
 * IPs cannot fit in one message: IPv4 /24 networks, IPv4 hosts and IPv6 /64
 * networks, all distinct from the other peers' ranges. */
sample_tree::tree large_device(const char *name)
{
	sample_tree::tree dev(sample_tree::make_device(name, many_peers, 2));
	wg_generate_private_key(dev->private_key);
	memset(dev->public_key, 0, sizeof dev->public_key);
	wg_peer_rec *big = sample_tree::add_peer(dev.get(), 0x7fff0000u);
	big->flags |= PEER_HAS_PRESHARED_KEY | PEER_HAS_KEEPALIVE | PEER_REPLACE_ALLOWED_IPS;
	sample_tree::fill_key(big->preshared_key, 0x7fff0001u);
	big->keepalive_interval = 65535;
	big->endpoint.addr6.sin6_family = AF_INET6;
	big->endpoint.addr6.sin6_port = htons(65535);
	inet_pton(AF_INET6, "2001:db8:ffff::1", &big->endpoint.addr6.sin6_addr);
	for (uint32_t j = 0; j < big_peer_ips; ++j) {
		switch (j % 3) {
		case 0:
			sample_tree::add_ipv4(big, 0xac000000u | (j << 8), 24);
			break;
		case 1:
			sample_tree::add_ipv4(big, 0xc0a80000u | j, 32);
			break;
		default: {
			wg_allowed_ip_rec *ip = sample_tree::add_ipv6(big, 0, 64);
			ip->ip6.s6_addr[1] = 0xbb;
			ip->ip6.s6_addr[6] = static_cast<uint8_t>(j >> 8);
			ip->ip6.s6_addr[7] = static_cast<uint8_t>(j);
			break;
		}
		}
	}
	return dev;
}

TEST_F(Kernel, LargeDeviceReadsBackFieldByField)
{
	add("labwg2");
	sample_tree::tree want = large_device("labwg2");
	ASSERT_EQ(wg_set_device(want.get()), 0);

	sample_tree::tree got = read_device("labwg2");
	ASSERT_TRUE(got);
	EXPECT_STREQ(got->name, "labwg2");
	EXPECT_EQ(got->ifindex, if_nametoindex("labwg2"));
	EXPECT_EQ(got->flags, uint32_t{DEV_HAS_PRIVATE_KEY | DEV_HAS_PUBLIC_KEY});
	EXPECT_EQ(memcmp(got->private_key, want->private_key, 32), 0);
	wg_key_bytes pub;
	wg_generate_public_key(pub, want->private_key);
	EXPECT_EQ(memcmp(got->public_key, pub, 32), 0) << "the kernel's public key differs from wg_generate_public_key";
	EXPECT_EQ(got->listen_port, want->listen_port);
	EXPECT_EQ(got->fwmark, want->fwmark);
	EXPECT_EQ(sample_tree::count_peers(got.get()), many_peers + 1);
	expect_same_peers(*want, *got);
}

TEST_F(Kernel, PeerIsRemovedAndPeersReplaced)
{
	add("labwg3");
	sample_tree::tree want = large_device("labwg3");
	ASSERT_EQ(wg_set_device(want.get()), 0);

	/* Remove peer 5: a record with its key and the flag, nothing else. */
	sample_tree::tree removal = sample_tree::named_device("labwg3");
	wg_peer_rec *gone = sample_tree::add_peer(removal.get(), 5);
	gone->flags |= PEER_REMOVE_ME;
	ASSERT_EQ(wg_set_device(removal.get()), 0);

	unlink_peer(want.get(), 5);
	sample_tree::tree got = read_device("labwg3");
	ASSERT_TRUE(got);
	EXPECT_EQ(sample_tree::count_peers(got.get()), many_peers);
	expect_same_peers(*want, *got);

	/* Replacing the peers with none leaves the device's own settings. */
	sample_tree::tree replace = sample_tree::named_device("labwg3");
	replace->flags = DEV_REPLACE_PEERS;
	ASSERT_EQ(wg_set_device(replace.get()), 0);
	got = read_device("labwg3");
	ASSERT_TRUE(got);
	EXPECT_EQ(got->first_peer, nullptr);
	EXPECT_EQ(got->last_peer, nullptr);
	EXPECT_EQ(memcmp(got->private_key, want->private_key, 32), 0);
	EXPECT_EQ(got->listen_port, want->listen_port);
}

/* Another process that changes the device's mark without end: each dump of
 * a device spread over many messages is overtaken, and the read must give
 * up with EAGAIN while the writer still runs instead of waiting for it (it
 * stops by itself after two minutes, so a read that waits shows as one
 * that returned after the writer had gone).  wg show says it plainly. */
TEST_F(Kernel, ReadUnderAnEndlessWriterGivesUp)
{
	add("labwg4");
	sample_tree::tree want(sample_tree::make_device("labwg4", 500, 2));
	ASSERT_EQ(wg_set_device(want.get()), 0);

	const pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		sample_tree::tree mark = sample_tree::named_device("labwg4");
		mark->flags = DEV_HAS_FWMARK;
		for (const time_t end = time(nullptr) + 120; time(nullptr) < end;) {
			mark->fwmark ^= 1;
			wg_set_device(mark.get());
		}
		_exit(0);
	}
	usleep(200 * 1000);
	wg_device_rec *dev = reinterpret_cast<wg_device_rec *>(1);
	const int rc = wg_get_device(&dev, "labwg4");
	const bool writer_ran_on = waitpid(writer, nullptr, WNOHANG) == 0;
	std::string shown;
	int wg_status = -1;
	if (access("/usr/bin/wg", X_OK) == 0) {
		FILE *out = popen("wg show labwg4 2>&1 >/dev/null", "r");
		char line[256];
		while (out && fgets(line, sizeof line, out))
			shown += line;
		wg_status = out ? pclose(out) : -1;
	}
	kill(writer, SIGKILL);
	waitpid(writer, nullptr, 0);

	EXPECT_TRUE(writer_ran_on) << "the read waited for the writer to stop";
	EXPECT_TRUE(rc == -EAGAIN || rc == 0) << strerror(-rc);
	if (rc == 0) {
		wg_free_device(dev);
	} else {
		EXPECT_EQ(dev, nullptr);
	}
	if (wg_status > 0) {
		EXPECT_NE(shown.find("kept changing while it was read"), std::string::npos) << shown;
	}
}

/* An update-only peer changes a peer the link has and never creates one:
 * the watcher's endpoint move must not bring back a peer removed meanwhile. */
TEST_F(Kernel, UpdateOnlyPeerChangesButNeverCreates)
{
	add("labwg4");
	sample_tree::tree have = sample_tree::named_device("labwg4");
	sample_tree::add_ipv4(sample_tree::add_peer(have.get(), 1), 0x0a000001, 32);
	ASSERT_EQ(wg_set_device(have.get()), 0);

	sample_tree::tree update = sample_tree::named_device("labwg4");
	for (uint32_t seed : {1u, 2u}) {
		wg_peer_rec *p = sample_tree::add_peer(update.get(), seed);
		p->flags = PEER_UPDATE_ONLY;
		p->endpoint.addr4.sin_family = AF_INET;
		p->endpoint.addr4.sin_port = htons(51820);
		p->endpoint.addr4.sin_addr.s_addr = htonl(0xcb007115);
		sample_tree::add_ipv4(p, 0x0a000002, 32);
	}
	ASSERT_EQ(wg_set_device(update.get()), 0);
	sample_tree::tree got = read_device("labwg4");
	ASSERT_TRUE(got);
	ASSERT_EQ(sample_tree::count_peers(got.get()), 1u) << "the peer the link lacked was created";
	EXPECT_EQ(got->first_peer->endpoint.addr4.sin_addr.s_addr, htonl(0xcb007115));
	EXPECT_EQ(got->first_peer->endpoint.addr4.sin_port, htons(51820));
}

/* Run with the wireguard module unloaded. */
TEST(WithoutModule, DeviceFunctionsReportNoProtocolAndLinksCannotBeMade)
{
	if (module_loaded())
		GTEST_SKIP() << "the wireguard module is loaded";
	wg_device_rec *dev = reinterpret_cast<wg_device_rec *>(1);
	errno = 0;
	EXPECT_EQ(wg_get_device(&dev, "wg0"), -EPROTONOSUPPORT);
	EXPECT_EQ(errno, EPROTONOSUPPORT);
	EXPECT_EQ(dev, nullptr);
	sample_tree::tree bare = sample_tree::named_device("wg0");
	errno = 0;
	EXPECT_EQ(wg_set_device(bare.get()), -EPROTONOSUPPORT);
	EXPECT_EQ(errno, EPROTONOSUPPORT);
	/* The kernel knows no link kind "wireguard" then. */
	EXPECT_EQ(wg_add_device("wg0"), -EOPNOTSUPP);
	EXPECT_EQ(if_nametoindex("wg0"), 0u);
	char *list = wg_list_device_names();
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list[0], '\0');
	free(list);
}

} // namespace
