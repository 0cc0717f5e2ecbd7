// SPDX-License-Identifier: MIT
// Output written as it goes, by processes of its own, for a program that
// holds a port for good and writes all the while (zeduvar-share).
//
// A run of the tool keeps what goes to a stream that may block (a regular
// file, which a frozen or hung file system holds; a pty's master side; a
// device) until it lets go of the port (out.h). A program that never lets
// go would tell such a stream nothing until it ends, and lose all past
// what it keeps: its log, and the lines that say where its ports are,
// which a script reads from a file to find them. A writer process writes
// each such stream as it comes instead, and the program writes to the
// writer through a pipe, which never holds it: a file that takes nothing
// costs lines once the pipe is full, never a wait.
#pragma once

// Where fd (1 or 2) is a stream that may block, puts a pipe in its place,
// read by a writer process that writes all it reads to the old stream.
// The writer ignores the signals a terminal or a supervisor sends, keeps
// nothing of the program's but the pipe and the old stream, and ends once
// every holder of the pipe's writing end has closed it (the program and
// any process it forked). Where the other stream's writer writes to the
// same file ("> log 2>&1"), fd goes to that writer instead, so that the
// two streams keep their order in the file. Call it before anything is
// opened that the writer should not keep. Returns 0 (fd untouched where
// it cannot block), or -1 with errno set and fd as it was.
int write_apart(int fd);

// Closes the program's ends of the pipes and waits for the writers to
// have written everything, so that a script that reads the files once the
// program has ended reads all of them: for the program's end, once it has
// let go of the port. Harmless where there is no writer.
void end_writers();
