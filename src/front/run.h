// SPDX-License-Identifier: MIT
// The run: its process-wide state and the ways out of it.
//
// A run has one serial port, one set of report flags and one program name;
// they live here so that every part of the front end that needs them reads
// the same value. The serial layer never sees them: it is handed what it
// needs.
#pragma once

#include "serial/port.h"

#include <cstdint>

// Bits of report_flags.
inline constexpr unsigned REPORT_OK = 1;    // print "OK\n" on acknowledgement
inline constexpr unsigned REPORT_ERROR = 2; // print "ERROR\n" on failure
inline constexpr unsigned TRACE_REPLY = 4;  // copy every byte read to stdout

// Exit statuses a caller can test.
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = 1;
inline constexpr int STATUS_USAGE = 10;

extern const char *program_name; // argv[0] as invoked, for the usage text
extern port run_port;            // the run's port; its fd -1 while none is open
extern unsigned report_flags;    // REPORT_ERROR until an option changes it
// When the run began to take its port: its first command's cap counts
// from then, the wait for a holder, a connect and a negotiation in it. 0
// once that command is on its way.
extern int64_t port_taken_ns;

// Lets go of run_port when it is open, writes out the held trace, then ends
// the process with status at once: stdio's buffers are not flushed, so
// whoever writes through them flushes them first. Kept on purpose: the
// line settings stay in place, as scripts that set up the port once expect.
[[noreturn]] void exit_with_status(int status);

// Lets go of run_port when it is open (its kind's close), its guardian
// first; from then on the stop signals have their usual effect and stdout
// and stderr wait for their readers again; then writes out what was kept.
void let_go_of_port();

// Writes the usage text to stderr and ends the run with STATUS_USAGE.
[[noreturn]] void print_usage();
