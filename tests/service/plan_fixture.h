/*
 * The stored tunnel configurations the router program tests read: fixed
 * keys, section builders, and a fixture that reads a text as s2s-tunnel does.
 */
#ifndef TESTS_ROUTER_PROGRAMS_PLAN_FIXTURE_H
#define TESTS_ROUTER_PROGRAMS_PLAN_FIXTURE_H

#include <string>

#include "store_fixture.h"
#include "tunnel_plan.h"

constexpr const char own_key[] = "0FZQWIGkXngFzblTC7B8NlspIyxf/o06M43SgijgXWA=";
constexpr const char peer_key[] = "ulBcDE+pzkp/445qfHL+fptld+YPEcIGXYcfk82xNm8=";
constexpr const char other_peer_key[] = "IcBu9w1Cqb6dcb7MNbHgFm6ydGG7q9bTdoSHu4iMSXE=";
/* The public key of own_key. */
constexpr const char own_public_key[] = "+ymgRkrT6+d6s2G91h0PM9yeGc7/yVT8ZL1DdsOtCXY=";
constexpr const char psk[] = "UNX73mu7j4NAB23s8XUxBf3TNBm84sDNAggdawHWx0w=";

inline std::string interface_section(const std::string &extra)
{
	return "config global 'global'\n\toption enable '1'\n\n"
	       "config interface 'wg1'\n\toption private_key '" +
	       std::string(own_key) + "'\n" + extra + "\n";
}

inline std::string peer_section(const std::string &extra, const char *key = peer_key)
{
	return "config peer\n\toption public_key '" + std::string(key) + "'\n" + extra + "\n";
}

class TunnelPlan : public StoreDir {
protected:
	void TearDown() override
	{
		tunnel_release_plan(&plan);
		StoreDir::TearDown();
	}

	/* Reads the stored configuration; *err gets what was said on stderr. */
	bool read(const std::string &text, std::string *err = nullptr)
	{
		write("qn_s2s", text);
		uci_context *ctx = open();
		testing::internal::CaptureStderr();
		bool ok = tunnel_read_plan(ctx, "wg1", &plan);
		std::string said = testing::internal::GetCapturedStderr();
		uci_free_context(ctx);
		if (err)
			*err = said;
		return ok;
	}

	tunnel_plan plan;
};

#endif
