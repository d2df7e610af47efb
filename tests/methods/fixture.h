/*
 * A test's world: the doubles reset, and a temporary configuration directory
 * the real store works in (UCI_CONFIG_DIR), holding the packages the methods
 * write.  Read-back helpers go through the real store without being logged.
 */
#ifndef TESTS_METHODS_FIXTURE_H
#define TESTS_METHODS_FIXTURE_H

#include <gtest/gtest.h>
#include <jansson.h>

#include <optional>
#include <string>
#include <vector>

#include "doubles.h"

/* Event lists, member names and other runs of texts a test compares. */
using strings = std::vector<std::string>;

/* Owns one JSON value. */
struct json_ref {
	json_t *v;
	explicit json_ref(json_t *value = json_object()) : v(value) {}
	~json_ref() { json_decref(v); }
	json_ref(const json_ref &) = delete;
	json_ref &operator=(const json_ref &) = delete;
	operator json_t *() const { return v; }
};

/* Parses JSON text; fails the test on bad text. */
json_t *parse(const std::string &text);

/* The response's member names in insertion order. */
std::vector<std::string> member_names(json_t *obj);

/* err_code of a response, or 0 when it has none; fails the test when it is
 * present but no integer, or err_msg is not the text the module gives
 * for it. */
long long error_of(json_t *response);

class methods_test : public ::testing::Test {
protected:
	std::string dir;

	void SetUp() override;
	void TearDown() override;

	std::string path(const std::string &package) const { return dir + "/" + package; }
	std::string read_file(const std::string &package) const;
	void write_file(const std::string &package, const std::string &text) const;
	/* Every package file's text, to compare a whole configuration. */
	std::vector<std::string> snapshot() const;

	/* Stored values through a fresh handle: an option or a section's type;
	 * a list's entries; the number of sections of package.@type. */
	std::optional<std::string> get(const std::string &path) const;
	std::vector<std::string> list(const std::string &path) const;
	int count(const std::string &path) const;
};

#endif
