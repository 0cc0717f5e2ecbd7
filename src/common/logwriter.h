// SPDX-License-Identifier: MIT
// A log written as it goes, by a process of its own, for a program that
// holds a port for good and logs all the while (zeduvar-share).
//
// A run of the tool keeps what goes to a stream that may block (a regular
// file, which a frozen or hung file system holds; a pty's master side; a
// device) until it lets go of the port (out.h). A program that never lets
// go would tell such a log nothing until it ends, and lose all past what
// it keeps. Its writer process writes the log as it comes instead, and the
// program writes to the writer through a pipe, which never holds it: a
// file that takes nothing costs lines once the pipe is full, never a wait.
#pragma once

// Where stderr is a stream that may block, puts a pipe in its place, read
// by a writer process that writes all it reads to the old stderr. The
// writer ignores the signals a terminal or a supervisor sends, keeps
// nothing of the program's but the pipe and the old stderr, and ends once
// every holder of the pipe's writing end has closed it (the program and
// any process it forked). Call it before anything is opened that the
// writer should not keep. Returns 0 (stderr untouched where it cannot
// block), or -1 with errno set and stderr as it was.
int write_log_apart();

// Closes the program's end of the pipe and waits for the writer to have
// written everything, so that a script that reads the log once the program
// has ended reads all of it: for the program's end, once it has let go of
// the port. Harmless where there is no writer.
void end_log();
