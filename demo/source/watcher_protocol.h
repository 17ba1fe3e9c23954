#pragma once

#include <sys/types.h>

#include <cstdint>

// The records the tool and its job's watcher exchange over their two
// pipes: fixed-size, so that each write is whole or not at all.

// What the watcher reports, one record at a time.
enum class WatcherEvent : int {
  kStarted,      // `pid`: the shell; `value`: 1 when it is the subreaper
  kSpawnFailed,  // `value`: the errno; `pid`: 1 when the start failed
  kReaped,       // `pid` ended with wait status `value`
  kStopDone,     // the stop is over; `value`: StopOutcome() (stop.h)
};
struct WatcherReport {
  WatcherEvent event = WatcherEvent::kStarted;
  pid_t pid = 0;
  int value = 0;
};

// What the tool asks of the watcher, one record at a time.
enum class WatcherAsk : int {
  kRelease,    // the job is over for the tool: end
  kStop,       // stop the job: `signal`, `at`, `jobHasInterrupt`
  kHurry,      // a second, different stop signal came
  kCancelled,  // the client said its statement was killed
  kInputDone,  // the tool wrote the whole script: let go of the pipe
  kInputCut,   // the script is damaged: end the job, the pipe held
};
struct WatcherRequest {
  WatcherAsk ask = WatcherAsk::kRelease;
  int signal = 0;
  int jobHasInterrupt = 0;
  int unused = 0;    // no padding: every byte sent is set
  int64_t atNs = 0;  // the stop's start on WaitClock, in nanoseconds
};
static_assert(sizeof(WatcherRequest) == 4 * sizeof(int) + sizeof(int64_t));
static_assert(sizeof(WatcherReport) == 3 * sizeof(int));
