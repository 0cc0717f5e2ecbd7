// SPDX-License-Identifier: MIT
// The acknowledgement rule: what the transceiver answers to a command it
// took, and how long a wait for that answer may last. No I/O: whoever
// reads the line feeds the bytes to ack_step and keeps the limits.
#pragma once

// The acknowledgement, and how long the wait for it may last.
inline constexpr char ACK[] = "OK\r\n";
inline constexpr int ACK_LEN = 4;
inline constexpr int SILENCE_MS = 500;    // no byte for this long: no answer
inline constexpr int DEADLINE_MS = 10000; // writes and wait, whatever arrives

// One step of the acknowledgement matcher: given how many bytes of ACK
// matched so far (0 to ACK_LEN - 1) and the next byte read, returns how many
// match now. ACK_LEN means the acknowledgement is complete; it is reached
// exactly when ACK occurs in the bytes fed in.
constexpr int ack_step(int matched, unsigned char byte)
{
	if (byte == static_cast<unsigned char>(ACK[matched]))
		return matched + 1;
	// ACK has no border but its first byte, so that is the only restart.
	return byte == static_cast<unsigned char>(ACK[0]) ? 1 : 0;
}
