// SPDX-License-Identifier: MIT
// The pty a run_tool row runs on and what the row sets around it: the
// port's settings and waiting input, a symlink to it, another holder's
// flock or lock file, the exclusive mode; and the lock files no run may
// leave behind. For tool_run.cpp alone.
#pragma once

#include "pty_pair.h"
#include "tool_run.h"

#include <string>
#include <vector>

struct port_fixture {
	pty_pair pty;
	std::string link;                    // the symlink, with spaces in its name
	std::vector<std::string> lock_files; // every name a lock for the port has
	int locker = -1;                     // holds the flock of lock.held_ms
	std::string lock_file;               // the row's own lock file
};

// s with "{port}" and "{link}" filled in.
std::string expand(const std::string &s, const port_fixture &f);

// Makes the pty and everything the row sets around it, r.port and
// r.before included. Returns false when a part could not be made; either
// way tear_down_fixture removes what was.
bool set_up_fixture(const tool_run &run, port_fixture &f, tool_result &r);

// Ends the exclusive mode and the other holder's claim once their time,
// counted from the tool's start, has passed.
void let_go_when_due(const tool_run &run, port_fixture &f, double elapsed_s);

// Whether nobody holds the port's flock.
bool port_free(const port_fixture &f);

// Removes the fixture and every lock file for the port, noting in r
// whether the row's own was still there and which others were left.
void tear_down_fixture(port_fixture &f, tool_result &r);
