/*
 * s2s-tunnel's reading of the stored tunnel under the allocation seam, which
 * sees the frees of the store library too: once the plan is read, closing
 * the store context and releasing the plan give back to the heap neither the
 * key texts nor the keys.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_seam.h"
#include "store_fixture.h"
#include "tunnel_plan.h"

namespace {

/* The text of a fresh random key. */
std::string random_key_text()
{
	wg_key_bytes key;
	wg_key_text text;
	wg_generate_private_key(key);
	wg_key_to_base64(text, key);
	return text;
}

class TunnelPlanWipes : public StoreDir {};

TEST_F(TunnelPlanWipes, ClosingTheStoreAndReleasingThePlanFreeNoKey)
{
	const std::string own_key = random_key_text(), peer_key = random_key_text(), psk = random_key_text();
	write("qn_s2s", "config interface 'wg1'\n\toption private_key '" + own_key +
				"'\n\toption listen_port '51820'\n\tlist address '10.9.0.1/24'\n\n"
				"config peer\n\toption public_key '" + peer_key + "'\n\toption preshared_key '" +
				psk + "'\n\tlist allowed_ips '10.9.1.0/24'\n",
	      0600);
	uci_context *ctx = open();
	tunnel_plan plan;
	ASSERT_TRUE(tunnel_read_plan(ctx, "wg1", &plan));
	ASSERT_NE(plan.dev->first_peer, nullptr);
	wg_key_bytes own, shared;
	memcpy(own, plan.dev->private_key, sizeof own);
	memcpy(shared, plan.dev->first_peer->preshared_key, sizeof shared);

	alloc_seam_watch(own_key.data(), own_key.size());
	alloc_seam_watch(psk.data(), psk.size());
	alloc_seam_watch(own, sizeof own);
	alloc_seam_watch(shared, sizeof shared);
	uci_free_context(ctx);
	tunnel_release_plan(&plan);
	EXPECT_EQ(alloc_seam_watch_hits(), 0);
	alloc_seam_unwatch();
}

/* The store itself, for any program that loads, changes and commits a
 * package holding keys (s2s-watch, the daemon): the file's text it reads,
 * the text it writes, the words it parses and the values it drops all go
 * back to the heap zeroed. */
TEST_F(TunnelPlanWipes, TheStoreFreesNoKeyTextOfAPackage)
{
	const std::string own_key = random_key_text(), psk = random_key_text(), new_psk = random_key_text();
	write("qn_s2s", "config interface 'wg1'\n\toption private_key '" + own_key +
				"'\n\tlist address '10.9.0.1/24'\n\n"
				"config peer\n\toption public_key 'P'\n\toption preshared_key \"" + psk + "\"\n",
	      0600);
	alloc_seam_watch(own_key.data(), own_key.size());
	alloc_seam_watch(psk.data(), psk.size());
	alloc_seam_watch(new_psk.data(), new_psk.size());
	uci_context *ctx = open();
	ASSERT_EQ(qnuci_set(ctx, "qn_s2s.wg1.mtu", "1420"), 0);
	ASSERT_EQ(qnuci_set(ctx, "qn_s2s.@peer[0].preshared_key", new_psk.c_str()), 0);
	ASSERT_EQ(qnuci_commit(ctx, "qn_s2s"), 0) << uci_last_error(ctx);
	ASSERT_EQ(qnuci_delete(ctx, "qn_s2s.@peer[0]"), 0);
	uci_free_context(ctx);
	EXPECT_EQ(alloc_seam_watch_hits(), 0);
	alloc_seam_unwatch();
	EXPECT_NE(read("qn_s2s").find(new_psk), std::string::npos);
}

} // namespace
