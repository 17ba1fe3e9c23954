#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "shell.h"
#include "stop.h"
#include "unique_fd.h"
#include "watcher_protocol.h"

// The job's watcher: a small process the tool forks to start the shell and
// be its parent. It is the job's only child subreaper, so that the job's
// orphans come to it and the caller's own children and grandchildren never
// do; away from a terminal it leads a process group of its own, which the
// shell and the client join, so that a signal to the caller's group
// reaches the tool and the job gets the tool's stop instead. It reaps the
// job and reports every process it reaps to the tool. Should the tool end
// without a word (SIGKILL, the out-of-memory killer), it stops the job the
// way the tool would (see stop.h), its cancel first, and ends. Once the
// tool has the shell's end and nothing of the job is left, it ends by
// itself, so that the release costs the tool no wait.

// The watcher's name, as `ps` shows it.
constexpr char kWatcherName[] = "sqlimport-stop";

// A started watcher. `error` is 0 or the errno of fork(): then neither
// the watcher nor the shell started.
struct Watcher {
  pid_t pid = 0;
  UniqueFd reports;  // non-blocking; at its end the watcher is gone
  UniqueFd control;  // non-blocking; see AskWatcher(), ReleaseWatcher()
  int error = 0;
  bool ownGroup = false;  // the job leads a process group of its own
  bool stopped = false;   // seen stopped (SIGSTOP) and not continued since
  bool reaped = false;    // it has ended and the tool has reaped it
};

// The pipes between the tool and the watcher, made before the shell starts
// so that a script path can be checked against them. `error` is 0 or the
// errno of making them.
struct WatcherPipes {
  UniqueFd controlRead, controlWrite;
  UniqueFd reportsRead, reportsWrite;
  int error = 0;
};
WatcherPipes OpenWatcherPipes();

// The pipe a script the tool decodes goes to the client through: `reader`
// is the shell's standard input; the watcher keeps a copy of `writer` until
// the tool has written the whole script or the job is over, so that a tool
// that dies mid-script never hands the client an end of input (which would
// have it run the statement it holds so far). Both -1 where the shell
// reads the caller's standard input.
struct ScriptPipe {
  int reader = -1;
  int writer = -1;
};

// Forks the watcher, which starts /bin/sh -c `command` (see SpawnShell())
// with the capture `pipe`'s write end as its output and error, `script`'s
// reader as its input, in a process group of its own when `ownGroup`.
// Returns at once.
Watcher StartWatcher(const std::string& command, int optionFd,
                     CapturePipe& pipe, WatcherPipes pipes, bool ownGroup,
                     ScriptPipe script = ScriptPipe());

// The next report, waiting for it until `timeoutMs` (-1: for as long as it
// takes). False when there is none yet or none will come (`*ended` true).
bool ReadWatcherReport(Watcher& watcher, int timeoutMs, WatcherReport* report,
                       bool* ended);

// Sends the watcher one request; false when it could not be sent (the
// watcher is gone).
bool AskWatcher(Watcher& watcher, const WatcherRequest& request);

// Asks the watcher to run `stop` (begun with BeginStop()), and lets a
// stopped watcher go on, as the stop does every process of the job.
bool AskWatcherToStop(Watcher& watcher, const Stop& stop);

// The job is over as far as the tool is concerned: the watcher leaves
// what is left of it alone, and ends. The tool reaps it, and waits for
// that only briefly, and not at all for a watcher that is stopped.
void ReleaseWatcher(Watcher& watcher);
