#pragma once

#include <chrono>

// The tool's waits: how long until something is due, and one wait for a
// descriptor to take output that a signal can cut short.

using WaitClock = std::chrono::steady_clock;

// Milliseconds from `now` until `when`, rounded up, for poll(): 0 once it
// has passed.
int MillisecondsUntil(WaitClock::time_point when, WaitClock::time_point now);

// The sooner of two poll() timeouts, -1 being never.
int SoonerTimeout(int a, int b);

enum class Writable { kYes, kWoken, kTimedOut, kFailed };

// Waits until `fd` takes output, until `deadline` at the latest (none:
// for as long as it takes), or until `wakeFd` (unless -1) is readable.
// kFailed: poll() itself failed; the write that follows will say why.
Writable AwaitWritable(int fd, const WaitClock::time_point* deadline,
                       int wakeFd);
