/* The request safety test: could any text of a request change what a shell
 * line does if it reached one? */
#include <array>

#include "qn_internal.h"

namespace {

/* Only what keys, addresses, prefixes, host:port, [v6]:port endpoints, zone
 * ids and plain names need.  Everything a shell gives a meaning to (blanks,
 * quotes, $ ` ; | & < > ( ) { } * ? ! ~ # \ and newlines), every control
 * byte and every byte above 0x7f is outside it. */
constexpr std::array<bool, 256> make_safe_bytes()
{
	std::array<bool, 256> safe{};
	for (int c = 'a'; c <= 'z'; c++)
		safe[c] = true;
	for (int c = 'A'; c <= 'Z'; c++)
		safe[c] = true;
	for (int c = '0'; c <= '9'; c++)
		safe[c] = true;
	for (unsigned char c : { '.', ':', '/', '+', '=', '-', '_', ',', '@', '%', '[', ']' })
		safe[c] = true;
	return safe;
}

constexpr std::array<bool, 256> safe_bytes = make_safe_bytes();

/* Jansson's parser stops at this depth; anything deeper was built in code,
 * and a value that contains itself would otherwise recurse forever. */
constexpr int max_depth = JSON_PARSER_MAX_DEPTH;

/* Lengths, not terminators: an embedded zero byte must not hide the rest. */
bool text_is_safe(const char *text, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		if (!safe_bytes[(unsigned char)text[i]])
			return false;
	}
	return true;
}

bool value_is_risk(json_t *value, int depth);

bool object_is_risk(json_t *object, int depth)
{
	const char *name;
	size_t name_len;
	json_t *member;
	json_object_keylen_foreach(object, name, name_len, member) {
		if (!text_is_safe(name, name_len) || value_is_risk(member, depth + 1))
			return true;
	}
	return false;
}

bool array_is_risk(json_t *array, int depth)
{
	size_t i;
	json_t *element;
	json_array_foreach(array, i, element) {
		if (value_is_risk(element, depth + 1))
			return true;
	}
	return false;
}

bool value_is_risk(json_t *value, int depth)
{
	if (depth > max_depth)
		return true;
	switch (json_typeof(value)) {
	case JSON_STRING:
		return !text_is_safe(json_string_value(value), json_string_length(value));
	case JSON_OBJECT:
		return object_is_risk(value, depth);
	case JSON_ARRAY:
		return array_is_risk(value, depth);
	default:
		return false;	/* numbers, true, false and null print as themselves */
	}
}

} // namespace

QN_API int is_rce_risk(json_t *request)
{
	if (!request)
		return 0;
	return value_is_risk(request, 0) ? 1 : 0;
}
