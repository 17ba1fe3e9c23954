#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "children.h"
#include "waiting.h"

// How a stopped job is ended, in milliseconds from the stop signal: SIGINT
// at once, so that the client cancels its running statement on the server
// (after a terminal's Ctrl-C the job has had it already); SIGTERM where
// some of the job is left after kStopTerminateMs; SIGKILL after
// kStopGraceMs, or at once when a second signal comes. A process that
// outlives SIGKILL by kStopGiveUpMs is given up on, and named in the report.
constexpr int kStopTerminateMs = 1000;
constexpr int kStopGraceMs = 2000;
constexpr int kStopGiveUpMs = 2000;

// A stop of the job, step by step: each
// round lists the job afresh, so that every process of it, the orphans that
// come to the tool meanwhile included, gets each step, and gets it once
// (SIGKILL as often as it takes).
struct Stop {
  bool started = false;
  bool duringRun = false;  // the shell was still running
  WaitClock::time_point at;
  WaitClock::time_point nextRound;
  WaitClock::time_point killedAt;
  int step = 0;  // the signal of the step under way: SIGINT, SIGTERM, SIGKILL
  bool jobLeft = true;            // as the last round found it
  bool unlisted = false;          // the tool's children could not be listed
  bool incomplete = false;        // some list of children was cut short
  bool orphansElsewhere = false;  // orphans don't come to the tool
  bool gaveUp = false;            // what SIGKILL did not end was given up on
};

// Starts the stop when a stop signal has come.
void BeginStopIfSignalled(Stop& stop, bool shellEnded,
                          WaitClock::time_point now);

// Sends what is due to the job: the shell `shell` (until it is reaped,
// `shellEnded`) and every other process of it, the tool's children in
// `earlier` left out. `relist`: something ended since the last round.
void AdvanceStop(Stop& stop, const ProcessList& earlier, pid_t shell,
                 bool shellEnded, bool relist, WaitClock::time_point now);

// Milliseconds until the stop has something to do; -1 for never.
int StopTimeoutMs(const Stop& stop, WaitClock::time_point now);

// The report's error for a stop during the run: "signal: ...", and a line
// on what the stop may have missed or could not end. May throw bad_alloc.
std::string StopMessage(const Stop& stop);
