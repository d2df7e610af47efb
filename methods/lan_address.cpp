/* A new LAN address: stored for the network and the DHCP server, then the
 * network restarted the way the board's switch needs. */
#include <cstdlib>
#include <cstring>

#include "method_frame.h"
#include "methods_internal.h"
#include "store_lock.h"
#include "methods.h"
#include "qn_utils.h"
#include "qnuci.h"
#include "store_layout.h"

namespace {

constexpr char restart_with_switch_reset[] =
	"sleep 2;swconfig dev switch0 set reset;/etc/init.d/network restart";
constexpr char restart_network[] =
	"sleep 1; /etc/init.d/network restart; /etc/init.d/qn_tertf restart";
constexpr char restart_dnsmasq[] = "sleep 15; /etc/init.d/dnsmasq restart";

/* A board's model as the utility library names it: "tq110". */
using model_name = char[6];

struct board_group {
	const model_name *models;
	size_t count;
	const char *restart;
	bool reset_switch_now; /* through the utility library, before the restart */
};

constexpr model_name switch_boards[] = {
	"tq110", "tq120", "tq130", "tq140", "tq150", "tq160", "tq170", "tq180",
};
constexpr model_name plain_boards[] = { "tq210", "tq220", "tq230", "tq240" };

constexpr board_group board_groups[] = {
	{ switch_boards, sizeof switch_boards / sizeof *switch_boards, restart_with_switch_reset, false },
	{ plain_boards, sizeof plain_boards / sizeof *plain_boards, restart_network, false },
};
constexpr board_group other_boards = { nullptr, 0, restart_network, true };

bool group_has(const board_group &g, const char *model)
{
	for (size_t i = 0; i < g.count; i++) {
		if (strcmp(g.models[i], model) == 0)
			return true;
	}
	return false;
}

/* Exact text: a model that is not listed, or none at all, is another board. */
const board_group &group_of(const char *model)
{
	for (const board_group &g : board_groups) {
		if (model && group_has(g, model))
			return g;
	}
	return other_boards;
}

/* 0.0.0.0, 127/8, 224/4 and 255.255.255.255. */
bool ipv4_unusable(const uint8_t *a)
{
	static constexpr uint8_t any[4] = {}, broadcast[4] = { 255, 255, 255, 255 };
	return memcmp(a, any, 4) == 0 || memcmp(a, broadcast, 4) == 0 || a[0] == 127 ||
	       (a[0] & 0xf0) == 0xe0;
}

/* ::, ::1 and ff00::/8; and an IPv4 address refused above in its mapped
 * form (::ffff:0:0/96), which the kernel treats as that IPv4 address. */
bool ipv6_unusable(const uint8_t *a)
{
	static constexpr uint8_t any[16] = {};
	static constexpr uint8_t loopback[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	static constexpr uint8_t mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
	if (memcmp(a, mapped, sizeof mapped) == 0)
		return ipv4_unusable(a + sizeof mapped);
	return memcmp(a, any, 16) == 0 || memcmp(a, loopback, 16) == 0 || a[0] == 0xff;
}

} // namespace

bool lan_address_unusable(const qn_ip_addr *addr)
{
	if (addr->family == QN_FAMILY_IPV4)
		return ipv4_unusable(addr->addr);
	if (addr->family == QN_FAMILY_IPV6)
		return ipv6_unusable(addr->addr);
	return false;
}

int set_lan_ip_locked(const char *address)
{
	/* Without the store the address cannot change; restarting the network
	 * and DHCP for nothing would only drop the LAN for a while. */
	uci_context *ctx = address ? qnuci_init() : nullptr;
	if (!ctx)
		return 0;
	qnuci_set(ctx, network_lan_address, address);
	qnuci_set(ctx, dhcp_lan_address, address);
	qnuci_commit(ctx, network_package);
	qnuci_commit(ctx, dhcp_package);
	qnuci_free(ctx);

	/* Old leases name the old network.  rm fails mostly on a file that is
	 * not there, which is what is wanted; leases that stay are only
	 * dnsmasq's to expire, and the address has moved either way. */
	run_unchecked("rm /tmp/dhcp.leases");

	const board_group &g = group_of(qn_get_model());
	if (g.reset_switch_now)
		platform_reset_ethernet_switch();
	fork_exec(g.restart);
	fork_exec(restart_dnsmasq);
	return 0;
}

constexpr const char *lan_packages[] = { network_package, dhcp_package };

S2S_METHOD int set_lan_ip(const char *address)
{
	store_lock_held held = store_lock(lan_packages);
	if (held.fd < 0)
		return -1;
	int result = set_lan_ip_locked(address);
	store_unlock(held);
	return result;
}
