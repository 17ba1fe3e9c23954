#pragma once

#include <csignal>

// Hangup, interrupt, quit and terminate stop a running import. The tool
// catches those its caller did not ignore (and SIGCHLD, to wake its wait),
// ignores SIGPIPE and SIGXFSZ for itself, and remembers which signals its
// caller ignored so that the shell gets exactly those back.
//
// Call once at start.
void PrepareSignals();

// Makes the pipe that signals wake the job's wait loop through (once; it
// stays open). Returns 0 or an errno.
int OpenWakeups();

// The first stop signal received (0 when none) and how many have come.
int StopSignal();
int StopCount();

// Readable once a signal has come in; DrainWakeups() empties it.
int WakeupDescriptor();
void DrainWakeups();

// The signals the caller left ignored: they stay ignored in the child, every
// other signal starts there at its default.
const sigset_t& CallerIgnoredSignals();

// Ends the process by `signal`, as its default action would, or with status
// 128 + `signal` where that can't end it (the first process of a PID
// namespace).
[[noreturn]] void EndBySignal(int signal);
