#pragma once

#include <sys/types.h>

#include <string>

#include "feed.h"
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
// `feed`, unless null, is a compressed script the tool decodes into the
// client meanwhile (feed.h); should it turn out damaged, the client is
// ended before it can run the statement it was cut in, and the report
// says where.
ExecResult AwaitShell(Watcher& watcher, pid_t shell, bool subreaper, int reader,
                      const std::string& script, Feed* feed = nullptr);
