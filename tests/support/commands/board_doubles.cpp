/*
 * The board and the utility library's queries, answered from the recorder's
 * answers and recorded through it: for programs that link the module's
 * objects directly instead of loading it beside libqn-utils.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "command_recorder.h"

using namespace command_recorder;

extern "C" {

int getShellCommandReturn(const char *cmd, char *buf, int size)
{
	if (passing_through())
		abort();
	report({kind::query, cmd ? cmd : "(null)", nullptr, size});
	if (!buf || size <= 0)
		return 0;
	/* Like the library's: the text is emptied before anything is run. */
	buf[0] = '\0';
	if (current_answers().query_fails)
		return -ENOENT;
	const std::string &out = current_answers().query_output;
	const size_t n = out.size() < (size_t)size - 1 ? out.size() : (size_t)size - 1;
	memcpy(buf, out.data(), n);
	buf[n] = '\0';
	return 0;
}

int check_file_is_exist(const char *path)
{
	report({kind::exists, path ? path : "(null)", nullptr, 0});
	return path && !current_answers().missing_files.count(path);
}

const char *qn_get_model(void)
{
	report({kind::model, nullptr, nullptr, 0});
	const answers &a = current_answers();
	return a.model ? a.model->c_str() : nullptr;
}

} // extern "C"
