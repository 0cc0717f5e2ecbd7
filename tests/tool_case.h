// SPDX-License-Identifier: MIT
// A table row for the tool end to end: a run and everything it must leave.
// Each test executable that includes this instantiates Tool with its rows
// and links zeduvar_tool_case (tool_case.cpp), which checks one row.
#pragma once

#include "tool_run.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

inline const std::string OK = "OK\r\n";
inline const std::string ERROR = "ERROR\n";

// What the run must leave on the port.
enum class line_state {
	raw,       // configured for the exchange
	untouched, // never opened, or opened and left as it was
	any,
};

struct tool_case {
	const char *name;
	tool_run run;
	int status;
	std::string wire;
	std::string out = "";
	std::string err = "";
	line_state line = line_state::raw;
	// The run's time; max_s is the native bound, see upper_bound_s.
	double min_s = 0, max_s = 2;
	// Why the row cannot run under an emulator, where it is skipped.
	const char *native_only = nullptr;
};

inline void PrintTo(const tool_case &c, std::ostream *os)
{
	*os << c.name;
}

inline std::string name_of(const testing::TestParamInfo<tool_case> &info)
{
	return info.param.name;
}

// The transceiver sends bytes as soon as the command is on the wire.
inline std::vector<step> reply(const std::string &bytes)
{
	return {{0, bytes}};
}

// Checks that t is the line as the tool configures it.
void expect_raw(const termios &t);

class Tool : public testing::TestWithParam<tool_case> {};
