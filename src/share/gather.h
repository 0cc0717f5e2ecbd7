// SPDX-License-Identifier: MIT
// One client's bytes gathered into lines: the framing of zeduvar-share's
// transactions. It knows bytes and lines, not ports or time.
//
// A line ends with its LF and may hold at most LINE_LIMIT bytes before it
// (the longest command text and its CR). A longer one is dropped whole, up
// to and including its LF, and never reaches the radio.
#pragma once

#include <cstddef>

inline constexpr size_t LINE_LIMIT = 1000;
// Room for a whole line and as much again of what follows it; past that
// the client is not read, so the pty holds it back.
inline constexpr size_t GATHER_SIZE = 2 * (LINE_LIMIT + 1);

// What befell an overlong line, for the log; other news of zeduvar-share
// count on from DROP_ENDED.
enum drop_news { DROP_BEGUN = 1, DROP_ENDED = 2 };

struct gathered {
	char bytes[GATHER_SIZE];
	size_t len;      // bytes held
	size_t line;     // length of the whole line at the front, LF included; 0 while none
	size_t dropping; // bytes of the overlong line in hand dropped so far; 0 when none
	size_t gone;     // bytes at the front that a writer who has gone wrote
	// Told of each overlong line's start and end, with whose and the bytes
	// it held then; none when nullptr.
	void (*news)(int whose, int what, size_t bytes);
	int whose;
};

// How many bytes gather_add may take now.
size_t gather_room(const gathered &g);

// Adds n bytes (at most gather_room), then finds the front line: it is
// whole when g.line is not 0 afterwards.
void gather_add(gathered &g, const char *bytes, size_t n);

// Forgets the whole front line, once it is served, and finds the next.
void gather_done(gathered &g);

// The writer is gone and will add nothing more: whole lines stay, to be
// served, and count as the gone writer's; the unfinished tail is dropped.
// Returns how many bytes it held.
size_t gather_cut(gathered &g);
