// SPDX-License-Identifier: MIT
// The guardian: a transmitter's release that outlives the program that
// keyed it.
//
// A program can end at any moment, in ways no handler of its own sees:
// SIGKILL, the OOM killer, a fault, a resource limit. Before it first
// writes a text that keys the transmitter, it starts a guardian: a child
// process that shares the port's open file, so that the flock stays held,
// and reads a socket from the program. The guardian leaves the program's
// session and process group, ignores every signal it can, and does nothing
// while the program lives. When the socket reaches its end, which the
// kernel brings about however the program ends, and the last word it had
// was "keyed", the guardian drops the line that keys the radio, if one
// does, sends the release text, waits for its acknowledgement within the
// exchange's own caps, past the answer of a wait the program died in
// (and once more, in case the first followed half a line or that answer
// never came), removes the port's lock files, lets go of the port, and then
// hands the outcome to the program's hook, which says on stderr what it
// did: "WHO (guardian): the run ended keyed: ptt off sent, acknowledged"
// or the like. While it holds the port, its
// messages never block (common/out.h). From its start the lock files name
// the guardian, so that while anyone holds the port for the program they
// name a live process and no other program takes the port in the middle
// of the release.
#pragma once

#include "serial/fault.h"
#include "serial/port.h"

// What the guardian hands the program's code, in the guardian's process.
struct guard_hooks {
	// Each failure on the port during the release (exchange.h).
	fault_hook fault = nullptr;
	// How the release went (an EXCHANGE_* outcome), once the port is let go.
	void (*released)(int outcome) = nullptr;
	// The port's modem line (TIOCM_RTS or TIOCM_DTR) that keys the radio,
	// or 0: dropped first, so that the radio is released at once, not
	// only when the release text has had its answer and the port's close
	// hangs up.
	int keying_line = 0;
};

// Of what the program had open when it started the guardian, the guardian
// keeps the port, stderr and the lock folders; stdin and stdout become
// /dev/null and the rest is closed, so that a reader of the program's
// output, or a client of zeduvar-share's pty, sees the program's end as
// its own.
//
// Starts the guardian for the port p, the one taken last (take.h), with
// its lock files relabelled to the guardian's PID; release is the text
// that releases the transmitter. The guardian starts as told
// "released". Returns with the guardian out of the program's process group, which a
// signal to the whole group (SIGKILL) could otherwise end along with the
// program: 0, or -1 with errno set and nothing started. A second call while
// one runs does nothing and returns 0; one after the guardian has ended
// (SIGKILL) starts another.
int start_guard(const port &p, const char *release, const guard_hooks &hooks);

// Tells the guardian that the transmitter may be keyed from now on: called
// before a keying text is written. Returns 0, or -1 with errno set when it
// could not be told (one stopped, which has not read what it was told
// before): it would not release a transmitter keyed then, and nothing may
// key it.
int guard_keyed();

// Tells it that the transmitter is released, or left keyed on purpose, as
// a program that goes on does. Harmless when none was started.
void guard_released();

// Tells it that a command is about to be written, and that the wait for
// its answer has ended, answered or not: a program that dies between the
// two may have an answer on its way, which the guardian does not take for
// its release's (exchange.h). A keying by a modem line writes nothing and
// tells neither. Harmless when none was started.
void guard_waiting();
void guard_answered();

// Tells the guardian that the program lets go of the port now, with the
// transmitter released or left keyed on purpose: it closes its share of
// the port and its stderr at once, leaving the port and its lock files to
// the program, and then waits, holding nothing else of the program's, for
// the program's end, so that until the program has removed the lock files
// they name a live process; it removes those still naming it as it ends,
// for a program killed before it removed them. Returns once the guardian
// has closed its share (1 s at most, for one that was stopped), so that
// the program's own close lets go of the flock. Called before the port's
// close. Harmless when none was started.
void end_guard();
