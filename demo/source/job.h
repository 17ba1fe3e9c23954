#pragma once

#include <sys/types.h>

#include <string>

#include "status.h"

// Notes which children the tool has before it starts the shell (a caller's
// `x & exec sqlimport` leaves its own there): they are not the job, and are
// never signalled nor waited for. Call just before the shell starts.
void NoteEarlierChildren();

// Captures the shell's output from `reader` until it ends, and waits for the
// job: the shell and every process descended from it, with the orphans
// that come to the tool (a child subreaper) once the shell has started. A
// stop signal stops the job step by step (see stop.h), every process of it
// at each step. Once the shell and its own children are gone, output is
// awaited only briefly: what a process left in the background writes is
// counted, not kept. Closes `reader`. Meanwhile a person at the terminal
// sees how far the client has read `script` (see progress.h).
ExecResult AwaitShell(pid_t shell, int reader, const std::string& script);
