// SPDX-License-Identifier: MIT
// What went wrong with the port, as this room hands it up: the rooms below
// the programs print nothing, and each program says what happened in the
// words of fault_words, which are the ones the tool has always written.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Each value is one failure, and says which step failed.
enum port_trouble {
	PORT_CANNOT_OPEN,    // the open failed (err)
	PORT_HELD,           // another holder kept it past the wait (holder)
	PORT_OPEN_STOPPED,   // a stop signal ended the wait: nothing to say
	PORT_MODEM_UNSET,    // the modem lines could not be set (err)
	PORT_LINE_UNREAD,    // the line's settings could not be read (err)
	PORT_LINE_UNSET,     // the line's settings could not be written (err)
	PORT_TIMEOUT_UNREAD, // nor read again for the read timeout (err)
	PORT_TIMEOUT_UNSET,  // the read timeout could not be written (err)
	PORT_INPUT_KEPT,     // the waiting input could not be discarded (err)
	PORT_COM_REFUSED,    // RFC 2217 refused, or unanswered (err ETIMEDOUT)
	PORT_HUPCL_IGNORED,  // the port has no hang-up on close to set
};

struct port_fault {
	port_trouble what = PORT_CANNOT_OPEN;
	int err = 0;                // errno of the failed step
	const char *port = nullptr; // the port's text, where the words name it
	// PORT_CANNOT_OPEN: what failed in words of its own, in place of
	// err's (a name that does not resolve); nullptr for none.
	const char *reason = nullptr;
	pid_t holder = 0;          // PORT_HELD: the holder found; 0 for none
	char holder_name[64] = ""; // and its program's name, "" when unknown
};

// Where a room hands up a failure that the run goes on after; none when
// nullptr.
using fault_hook = void (*)(const port_fault &f);

inline void hand_up(fault_hook hook, const port_fault &f)
{
	if (hook != nullptr)
		hook(f);
}

// Writes the words for f into text, NUL-terminated and cut to size, and
// returns their length, cut or not; "" for PORT_OPEN_STOPPED. Kept on
// purpose: the words are the ones scripts have always matched, "%Error
// 25 from tcgetattr" with its newline and the line set-up's others without
// one, the typo "tggetattr" included.
size_t fault_words(const port_fault &f, char *text, size_t size);
