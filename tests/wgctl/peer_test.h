// The fixture the scripted-peer tests share: the peer emptied before each
// test; after it, allocation counting stopped and no socket left open.
#ifndef PEER_TEST_H
#define PEER_TEST_H

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "scripted_peer.h"

class peer_test : public ::testing::Test {
protected:
	void SetUp() override { scripted_peer::reset(); }
	void TearDown() override
	{
		alloc_count::disarm();
		EXPECT_EQ(scripted_peer::open_sockets(), 0);
	}
};

#endif
