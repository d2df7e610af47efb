/*
 * docs/methods.md tells callers every error code and its message.  The codes
 * are read from the error numbers the methods are written with, and each
 * pair from what the method frame puts into a response, so a new code, a
 * changed text or a stale row shows here rather than to a caller.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "file_text.h"
#include "method_frame.h"
#include "qn_utils.h"

namespace {

struct doc_row {
	int number;
	std::string text;
};

/* The section under "## Error codes", up to the next heading of its level. */
std::string error_section(const std::string &doc)
{
	size_t start = doc.find("\n## Error codes\n");
	if (start == std::string::npos)
		return "";
	size_t end = doc.find("\n## ", start + 1);
	return doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/* Rows "| 20001011 | 11 | "text" | ... |", keyed by the code. */
std::map<long long, doc_row> documented_errors(const std::string &doc)
{
	std::map<long long, doc_row> rows;
	static const std::regex row(R"re(\n\| (\d+) \| (\d+) \| "([^"]*)" \|)re");
	std::string section = error_section(doc);
	for (std::sregex_iterator it(section.begin(), section.end(), row), end; it != end; ++it)
		rows[std::stoll((*it)[1])] = {std::stoi((*it)[2]), (*it)[3]};
	return rows;
}

/* The values of enum method_err, as the header declares them. */
std::vector<int> error_numbers(const std::string &header)
{
	std::vector<int> numbers;
	size_t start = header.find("enum method_err {");
	size_t end = header.find("};", start);
	if (start == std::string::npos || end == std::string::npos)
		return numbers;
	std::string body = header.substr(start, end - start);
	static const std::regex value(R"(\berr_\w+\s*=\s*(\d+))");
	for (std::sregex_iterator it(body.begin(), body.end(), value), stop; it != stop; ++it)
		numbers.push_back(std::stoi((*it)[1]));
	return numbers;
}

struct error_pair {
	long long code;
	std::string text;
};

/* What a method reports for err. */
error_pair reported(int err)
{
	json_t *response = json_object();
	method_fail(response, err, nullptr);
	error_pair p = {json_integer_value(json_object_get(response, "err_code")),
			json_string_value(json_object_get(response, "err_msg"))};
	json_decref(response);
	return p;
}

TEST(MethodsDoc, ErrorTableIsWhatTheMethodsReport)
{
	const std::string doc = read_file(METHODS_DOC);
	ASSERT_FALSE(doc.empty()) << METHODS_DOC;
	const std::vector<int> numbers = error_numbers(read_file(METHOD_FRAME_HEADER));
	ASSERT_FALSE(numbers.empty()) << "no enum method_err in " << METHOD_FRAME_HEADER;
	std::map<long long, doc_row> rows = documented_errors(doc);
	/* What the utility library says for a number it has no text for. */
	const std::string no_text = gen_err_msg(0);

	for (int n : numbers) {
		SCOPED_TRACE("error number " + std::to_string(n));
		error_pair p = reported(n);
		EXPECT_NE(p.text, no_text) << "the utility library has no text of its own for it";
		auto row = rows.find(p.code);
		if (row == rows.end()) {
			ADD_FAILURE() << "err_code " << p.code << " (\"" << p.text << "\") is not in the table";
			continue;
		}
		EXPECT_EQ(row->second.number, n);
		EXPECT_EQ(row->second.text, p.text);
		rows.erase(row);
	}
	for (const auto &[code, row] : rows)
		ADD_FAILURE() << "the table lists err_code " << code << ", which no method reports";
}

/* Every code a method's own section names is one of the table's. */
TEST(MethodsDoc, MethodsNameOnlyTabledCodes)
{
	const std::string doc = read_file(METHODS_DOC);
	const std::map<long long, doc_row> rows = documented_errors(doc);
	static const std::regex code(R"(\b2000\d{4}\b)");
	for (std::sregex_iterator it(doc.begin(), doc.end(), code), end; it != end; ++it)
		EXPECT_TRUE(rows.count(std::stoll(it->str()))) << it->str() << " is named but not tabled";
}

} // namespace
