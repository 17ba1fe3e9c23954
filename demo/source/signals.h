#pragma once

#include <csignal>

// Every signal whose default action would end the tool stops a running
// import (hangup, interrupt, quit, terminate, the user, timer and real-time
// signals, ...), except the faults of the tool itself (SIGSEGV, SIGABRT,
// ...) and SIGKILL, which can't be caught. The tool catches those its
// caller did not ignore (and SIGCHLD, to wake its wait), ignores SIGPIPE and
// SIGXFSZ for itself, and remembers which signals its caller ignored so that
// the shell gets exactly those back.
//
// Signals 32 and 33 are the C library's own (it lets nobody catch them) and
// are not covered: sent to the tool, they end it by their default action.
//
// Call once at start.
void PrepareSignals();

// Whether `signal` stops an import (as above), the caller's choices aside.
bool IsStopSignal(int signal);

// A signal that a runtime the tool runs under keeps for itself (sigaction()
// says EINVAL) is left to it. Any other step that failed is worded here
// ("cannot catch signal 10: Operation not permitted"), so that a job the
// tool could not stop is never started; nullptr when every step worked.
const char* SignalSetupError();

// Makes the pipe that signals wake the job's wait loop through (once; it
// stays open). Returns 0 or the errno of making it.
int OpenWakeups();

// The first stop signal received (0 when none).
int StopSignal();

// Whether a second signal has come to hurry the stop: any stop signal other
// than the first. The first again, from anyone at any time (plain `timeout`
// sends it to the tool and then to its group), is the same stop.
bool StopHurried();

// Whether the kernel sent the stop as a terminal does (SIGINT, SIGQUIT or
// SIGHUP): then it went to the whole foreground group, the job included
// where it shares the tool's group. Ctrl-C reached the client as its own
// cancel; a hangup or Ctrl-\ may have ended it without one.
constexpr int kTerminalInterrupt = 1;
constexpr int kTerminalOther = 2;
int StopFromTerminal();  // 0, kTerminalInterrupt or kTerminalOther

// Readable once a signal has come in; DrainWakeups() empties it.
int WakeupDescriptor();
void DrainWakeups();

// The signals the caller left ignored: they stay ignored in the child, every
// other signal starts there at its default.
const sigset_t& CallerIgnoredSignals();

// The signals the tool ignores for itself (SIGPIPE, SIGXFSZ).
const sigset_t& ToolIgnoredSignals();

// Ends the process by `signal`, as its default action would, or with status
// 128 + `signal` where that can't end it (the first process of a PID
// namespace).
[[noreturn]] void EndBySignal(int signal);
