/*
 * What the method fuzz targets share: a configuration store in a temporary
 * directory, reset before every input, and the router's command starters and
 * libc's system/popen/sync replaced by recorders while a method runs, so that
 * nothing the module asks for is ever executed.
 */
#ifndef S2S_FUZZ_METHOD_HARNESS_H
#define S2S_FUZZ_METHOD_HARNESS_H

#include <jansson.h>

#include <string>
#include <vector>

namespace harness {

/* How a command reached the harness. */
enum class via { fork_exec, system, shell_return, popen };

struct command {
	via how;
	std::string line;
};

/* Makes the store directory, points UCI_CONFIG_DIR at it, writes the files. */
void init();
/* Puts every package file back to its starting text. */
void reset_store();
/* True when every package file holds its starting text, byte for byte. */
bool store_unchanged();
/* The current text of one package file ("" when it is missing). */
std::string package_text(const char *package);
const std::string &store_dir();

/* Starts recording: commands are kept, not run, until end_method(). */
void begin_method();
void end_method();
const std::vector<command> &commands();

/* Parses the input as a JSON object (NULs inside strings allowed); null when
 * it is not one. */
json_t *load_object(const uint8_t *data, size_t size);

/* The response's err_code, 0 when absent; aborts when the error pair is
 * malformed (a code that is not an integer, or a code without its text). */
long long response_code(json_t *response);

} // namespace harness

#endif
