/* A module of the host tests' own: a few methods of the remote-call shape,
 * and exports of the kinds rpc-host must not offer as methods. */
#include <jansson.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

/* Copies the request's members into the response, in the request's order,
 * then adds two of its own whose names do not sort in insertion order. */
EXPORT int echo_request(json_t *request, json_t *response)
{
	const char *name;
	json_t *value;
	json_object_foreach(request, name, value)
		json_object_set(response, name, value);
	json_object_set_new(response, "zulu", json_string("last but one"));
	json_object_set_new(response, "alpha", json_integer(1));
	return 0;
}

/* Fails as the module's methods do: the error pair, and still 0. */
EXPORT int fail_missing_file(json_t *, json_t *response)
{
	json_object_set_new(response, "err_code", json_integer(20001035));
	json_object_set_new(response, "err_msg", json_string("A required file is missing."));
	return 0;
}

/* Exported by the real module too, but of another shape. */
EXPORT int set_lan_ip(const char *)
{
	__builtin_trap();
}

EXPORT int wg_key_is_zero(const unsigned char *)
{
	__builtin_trap();
}

/* Neither a data symbol nor a hidden function is a method. */
extern "C" {
__attribute__((visibility("default"))) int sample_counter = 0;
}

int hidden_helper(json_t *, json_t *)
{
	__builtin_trap();
}
