/*
 * What the command recorder wrote to the log named by S2S_COMMAND_LOG: one
 * record a line, in the order the commands were started.
 */
#ifndef TESTS_SUPPORT_COMMAND_LOG_H
#define TESTS_SUPPORT_COMMAND_LOG_H

#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"

/* The records of the log at path; none when there is no log. */
inline std::vector<std::string> recorded_commands(const std::string &path)
{
	std::vector<std::string> records;
	std::istringstream in(read_file(path));
	for (std::string line; std::getline(in, line);)
		records.push_back(line);
	return records;
}

#endif
