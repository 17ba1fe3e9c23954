#pragma once

#include <sys/types.h>

#include <string>

#include "status.h"

// How long a stopped job gets to end by itself before it is killed.
constexpr int kStopGraceMs = 2000;

// Captures the shell's output from `reader` until it ends, and waits for the
// shell. A stop signal stops the whole job: the shell and every child of the
// tool (orphans of the job are re-parented to it) get SIGTERM, and SIGKILL
// after a grace period or at a second stop signal. Every child that ends is
// reaped. Closes `reader`. Meanwhile a person at the terminal sees how far
// the shell has read `script` (see progress.h).
ExecResult AwaitShell(pid_t shell, int reader, const std::string& script);
