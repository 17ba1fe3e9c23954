#pragma once

#include <sys/types.h>

#include <string>

#include "status.h"
#include "watcher.h"

// Captures the shell's output from `reader` until it ends, and waits for the
// job: the shell `shell` that `watcher` started and every process
// descended from it, with the orphans that come to the watcher. A stop
// signal stops the job step by step (see stop.h), every process of it at
// each step. Once the shell and its own children are gone, output is
// awaited only briefly: what a process left in the background writes is
// counted, not kept. Closes `reader` and releases the watcher. Meanwhile a
// person at the terminal sees how far the client has read `script` (see
// progress.h). `subreaper`: the watcher is the job's child subreaper.
ExecResult AwaitShell(Watcher& watcher, pid_t shell, bool subreaper, int reader,
                      const std::string& script);
