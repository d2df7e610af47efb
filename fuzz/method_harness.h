/*
 * What the method fuzz targets share: a configuration store in a temporary
 * directory, reset before every input, and the tests' command recorder in
 * place of the router's command starters and libc's system/popen/sync while a
 * method runs, so that nothing the module asks for is ever executed.
 */
#ifndef S2S_FUZZ_METHOD_HARNESS_H
#define S2S_FUZZ_METHOD_HARNESS_H

#include <jansson.h>

#include <string>
#include <vector>

#include "command_recorder.h"

namespace harness {

/* A command the method would have started, and how. */
struct command {
	command_recorder::kind how;
	std::string line;
};

/* Makes the store directory, points UCI_CONFIG_DIR at it, writes the files. */
void init();
/* True when every package file holds its starting text, byte for byte. */
bool store_unchanged();
/* The commands of the latest call(). */
const std::vector<command> &commands();

/* Puts every package file back to its starting text, runs the method on
 * request with its commands recorded (commands()) and gives the response's
 * err_code, 0 when absent.  Aborts when the method does not return 0 or the
 * error pair is malformed (a code that is not an integer, or a code without
 * its text). */
long long call(int (*method)(json_t *request, json_t *response), json_t *request);

/* Aborts unless the latest call() was refused with err_code want and left
 * the store as it was and no command started. */
void check_refused(long long code, long long want);

/* Parses the input as a JSON object (NULs inside strings allowed); null when
 * it is not one. */
json_t *load_object(const uint8_t *data, size_t size);

} // namespace harness

#endif
