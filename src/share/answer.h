// SPDX-License-Identifier: MIT
// The log of zeduvar-share's transactions, with whose each line was, and
// the answers on their way to their client.
#pragma once

#include "share/route.h"

#include <cstddef>
#include <cstdint>

struct share_run;

// The name the log gives who: a client's name, "zeduvar-share" for its
// own release, "-" for nobody.
const char *name_of(const share_run &run, int who);

// Logs text as a note on who ("--" in place of a direction).
void note(const share_run &run, int who, const char *text);

// Logs what route.h tells, when it is worth a line of its own.
void note_news(const share_run &run, const share_state &route, int who, int what, size_t count);

// Keeps one byte of the answer in flight, for its client and for the log.
void keep_answer(const share_run &run, const share_state &route, unsigned char byte, int64_t now);

// Hands the answer's bytes kept so far to who, if it is a client still
// there to read them (life.h's deliver).
void hand_over(const share_run &run, const share_state &route, int who);

// Logs the answer kept so far as who's, stamped with its last byte.
void log_answer(const share_run &run, int who);
