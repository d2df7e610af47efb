/*
 * The interface name, checked alike by every device function that takes
 * one: the same answer for the same name, and for a name the check refuses
 * nothing allocated, opened or sent.
 */
#include "alloc_seam.h"
#include "peer_test.h"
#include "scripted_peer.h"
#include "wgctl_api.h"
#include "wgctl_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <net/if.h>

#include <linux/if_link.h>
#include <linux/wireguard.h>

namespace sp = scripted_peer;

namespace {

class DeviceName : public peer_test {};

/* Each function called with a name.  wg_set_device takes it in its record:
 * a longer name fills the record's 16 characters without a zero, and no
 * name stands for no record. */
int add(const char *name)
{
	return wg_add_device(name);
}

int del(const char *name)
{
	return wg_del_device(name);
}

int get(const char *name)
{
	wg_device_rec *dev = reinterpret_cast<wg_device_rec *>(0x1);
	const int rc = wg_get_device(&dev, name);
	if (rc) {
		EXPECT_EQ(dev, nullptr);
	}
	wg_free_device(dev);
	return rc;
}

int set(const char *name)
{
	if (!name)
		return wg_set_device(nullptr);
	wg_device_rec dev = {};
	memcpy(dev.name, name, std::min(strlen(name), sizeof dev.name));
	return wg_set_device(&dev);
}

TEST_F(DeviceName, EveryFunctionGivesTheSameAnswerForAName)
{
	struct function {
		const char *name;
		int (*call)(const char *);
		bool generic;       /* looks the WireGuard family up first */
		uint16_t name_attr; /* the attribute that carries the name */
	} const functions[] = {
		{"wg_add_device", add, false, IFLA_IFNAME},
		{"wg_del_device", del, false, IFLA_IFNAME},
		{"wg_get_device", get, true, WGDEVICE_A_IFNAME},
		{"wg_set_device", set, true, WGDEVICE_A_IFNAME},
	};
	/* Lengths near the message buffer's size are where a name would still
	 * fit and what follows it would not. */
	const size_t size = wgctl_buffer_size();
	const std::string longest(IFNAMSIZ - 1, 'w');
	const std::vector<std::string> too_long = {std::string(IFNAMSIZ, 'w'), std::string(255, 'w'),
						   std::string(size - 40, 'w'), std::string(size, 'w'),
						   std::string(size + 8, 'w')};
	struct name_case {
		const char *label;
		const char *name;
		int err;
	};
	std::vector<name_case> names = {
		{"no name", nullptr, EINVAL},
		{"empty", "", EINVAL},
		{"15 characters", longest.c_str(), 0},
		{"1 character", "w", 0},
	};
	for (const std::string &n : too_long)
		names.push_back({"too long", n.c_str(), ENAMETOOLONG});

	for (const function &f : functions) {
		for (const name_case &c : names) {
			SCOPED_TRACE(std::string(f.name) + ", " + c.label + " (" +
				     std::to_string(c.name ? strlen(c.name) : 0) + ")");
			sp::reset();
			if (f.generic)
				sp::reply_family();
			sp::auto_ack(true);
			errno = EBADF;
			alloc_seam_begin(0);
			EXPECT_EQ(f.call(c.name), -c.err);
			const alloc_window window = alloc_seam_end();
			EXPECT_EQ(errno, c.err);
			EXPECT_EQ(window.outstanding, 0);
			EXPECT_EQ(sp::open_sockets(), 0);
			if (c.err) {
				EXPECT_EQ(window.allocations, 0);
				EXPECT_TRUE(sp::requests().empty());
				continue;
			}
			/* An accepted name goes out as it is, in the last request. */
			ASSERT_FALSE(sp::requests().empty());
			const sp::bytes &sent = sp::requests().back();
			const sp::bytes attr = sp::message(0).put_strz(f.name_attr, c.name).data();
			const size_t header = sizeof(struct nlmsghdr);
			EXPECT_NE(std::search(sent.begin(), sent.end(), attr.begin() + header, attr.end()), sent.end());
		}
	}
}

} // namespace
