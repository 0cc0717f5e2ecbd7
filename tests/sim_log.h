// SPDX-License-Identifier: MIT
// The simulator's wire log, as the tests read it.
#pragma once

#include <string>
#include <vector>

// The log's lines with their time stamps cut off, the bytes' and what an
// RFC 2217 client asked for; other lines (the tool's messages, the final
// state) as they are.
inline std::vector<std::string> log_lines(const std::string &err)
{
	std::vector<std::string> lines;
	size_t at = 0;
	for (size_t nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
		std::string line = err.substr(at, nl - at);
		size_t dir = line.find(" -> ");
		if (dir == std::string::npos)
			dir = line.find(" <- ");
		if (dir == std::string::npos)
			dir = line.find(" rfc2217 ");
		lines.push_back(dir == std::string::npos ? line : line.substr(dir + 1));
	}
	return lines;
}
