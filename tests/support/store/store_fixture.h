/* A configuration directory of the test's own, and small file helpers. */
#ifndef TESTS_SUPPORT_STORE_FIXTURE_H
#define TESTS_SUPPORT_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run_program.h"
#include "uci_store.h"

class StoreDir : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/uci-test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	std::string path(const std::string &pkg) const { return dir + "/" + pkg; }

	void write(const std::string &pkg, const std::string &text, mode_t mode = 0644) const
	{
		std::ofstream(path(pkg), std::ios::binary) << text;
		chmod(path(pkg).c_str(), mode);
	}

	std::string read(const std::string &pkg) const { return read_file(path(pkg)); }

	/* a context on this directory */
	uci_context *open() const
	{
		uci_context *ctx = qnuci_init();
		EXPECT_NE(ctx, nullptr);
		EXPECT_EQ(uci_set_confdir(ctx, dir.c_str()), UCI_OK);
		return ctx;
	}

	/* one option or section type as a fresh context sees it on disk */
	std::string stored(const std::string &p) const
	{
		uci_context *ctx = open();
		const char *v = qnuci_get(ctx, p.c_str());
		std::string out = v ? v : "<absent>";
		qnuci_free(ctx);
		return out;
	}

	std::string dir;
};

#endif
