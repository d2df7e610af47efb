/*
 * The fixture the scripted-peer tests share: the peer emptied before each
 * test; after it, allocation counting stopped and no socket left open.
 */
#ifndef PEER_TEST_H
#define PEER_TEST_H

#include <functional>

#include <gtest/gtest.h>

#include "alloc_seam.h"
#include "scripted_peer.h"

class peer_test : public ::testing::Test {
protected:
	void SetUp() override { scripted_peer::reset(); }
	void TearDown() override
	{
		alloc_seam_end();
		EXPECT_EQ(scripted_peer::open_sockets(), 0);
	}
};

/* One row of a failure table: what the peer is scripted to do, the errno the
 * call must end in, and the allocation that fails, counted from 1 as the
 * allocation seam counts (0: none fails). */
struct failure_case {
	const char *name;
	std::function<void()> script;
	int err;
	long fail_at = 0;
};

#endif
