#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "children.h"
#include "waiting.h"

// How a stopped job is ended, in milliseconds from the stop signal: SIGINT
// at once, so that the client cancels its running statement on the server
// (after a terminal's Ctrl-C the job has had it already); SIGTERM where
// some of the job is left after kStopTerminateMs, which also ends a client
// whose cancel landed between two statements and that carries on with the
// next; SIGKILL after kStopGraceMs. A second, different signal brings
// SIGTERM forward to kStopHurriedTerminateMs (or to once the client has
// said its statement was killed) and SIGKILL to kStopHurriedKillMs after
// that: never before the client has had time to cancel. A process that
// outlives SIGKILL by kStopGiveUpMs is given up on, and named in the report.
constexpr int kStopTerminateMs = 1000;
constexpr int kStopGraceMs = 2000;
constexpr int kStopHurriedTerminateMs = 250;
constexpr int kStopHurriedKillMs = 250;
constexpr int kStopGiveUpMs = 2000;

// The report's line for a stop after which the server may still finish
// what the client had sent.
constexpr char kMayStillLand[] =
    "a statement the client had sent may still complete on the server";

// What the client prints once its cancel has killed the running statement
// ("Ctrl-C -- query killed.").
constexpr char kQueryKilled[] = "-- query killed.";

// A stop of the job, step by step: each round walks the job afresh, so
// that every process of it, the orphans that come to its subreaper
// meanwhile included, gets each step, and gets it once (SIGKILL as often as
// it takes). The job's watcher runs it (watcher.h), on the timeline the
// tool asked for; the tool keeps what it needs for the report.
struct Stop {
  bool started = false;
  bool duringRun = false;         // the shell was still running
  int signal = 0;                 // what started it
  bool jobHasInterrupt = false;   // a terminal's Ctrl-C reached the job
  bool hurried = false;           // a second, different signal came
  bool cancelled = false;         // the client said "query killed"
  bool cancelFailed = false;      // the client said it could not cancel
  bool terminalOther = false;     // a terminal's hangup or quit reached it
  bool orphansElsewhere = false;  // orphans don't come to the subreaper
  // The job is ended because the script it was being fed is damaged: it
  // begins at SIGTERM (a cancel does nothing to a client waiting for
  // input), and SIGKILL follows as in any stop.
  bool inputCut = false;
  WaitClock::time_point at;
  WaitClock::time_point nextRound;
  WaitClock::time_point killedAt;
  int step = 0;  // the signal of the step under way: SIGINT, SIGTERM, SIGKILL
  bool jobLeft = true;      // as the last round found it
  bool unlisted = false;    // the job could not be listed at all
  bool incomplete = false;  // some list of children was cut short
  bool hidden = false;      // some process could be reached by pid only
  bool forced = false;      // SIGTERM or SIGKILL reached a live process
  bool gaveUp = false;      // what SIGKILL did not end was given up on
  bool foreignEnd = false;  // some process of it ended by another signal
  // The shell ended by SIGINT after reaping a child of its own: how that
  // child ended (the client, under dash) is lost.
  bool fateUnknown = false;
  bool done = false;  // the job is over, or given up on
  // The watcher's: the shell's children as the last round saw them while
  // the shell lived, less those that came to the watcher and were reaped
  // there; and whether the shell ended by SIGINT.
  std::array<pid_t, 8> shellChildren{};
  size_t shellChildCount = 0;
  bool shellInterrupted = false;
};

// Starts the stop for `signal`.
void BeginStop(Stop& stop, int signal, bool shellEnded,
               WaitClock::time_point now);

// Where the job is: every process below `below` (the caller's own children
// when null); `found` is false when even that could not be looked at. The
// shell `shell`, until it is reaped (`shellEnded`), is what a stop that
// can't list the job can still reach.
struct JobRoot {
  const ProcessRef* below = nullptr;
  bool found = true;
  pid_t shell = 0;
  bool shellEnded = false;
};

// Starts the stop that ends a job whose script turned out damaged while
// the client was being fed it (see Stop::inputCut).
void BeginCut(Stop& stop, bool shellEnded, WaitClock::time_point now);

// Sends what is due to the job. `relist`: something ended since the last
// round.
void AdvanceStop(Stop& stop, const JobRoot& root, bool relist,
                 WaitClock::time_point now);

// Milliseconds until the stop has something to do; -1 for never.
int StopTimeoutMs(const Stop& stop, WaitClock::time_point now);

// The watcher reaped `pid` (the shell when `shell`) with wait status
// `status` during the stop.
void NoteReaped(Stop& stop, pid_t pid, int status, bool shell);

// Whether the job is over as far as the stop goes: the shell reaped and
// nothing left, or what is left given up on.
bool StopFinished(const Stop& stop, bool shellEnded);

// What the watcher's stop found, as bits for its report to the tool, and
// taken back into the tool's `stop`.
int StopOutcome(const Stop& stop);
void TakeStopOutcome(Stop& stop, int outcome);

// For the report after a stop that gave up: names what is left of the job
// below `root` now.
void NameLeftovers(const JobRoot& root);

// Whether the server may still complete a statement the client had sent:
// a process of the job was ended by SIGTERM or SIGKILL, or some other way
// than its cancel (`shellStatus`, when the shell has ended, shows how), or
// how the client ended can't be known.
bool MayStillLand(const Stop& stop, bool shellEnded, int shellStatus);

// Whether the shell's wait status `shellStatus` shows that it, or the
// client it ran (128 + N), ended by a signal other than SIGINT, which the
// client takes as its cancel: whatever the client had sent may still
// complete on the server, inside a stop or outside one.
bool EndedByOtherThanInterrupt(int shellStatus);

// The report's error for a stop during the run: "signal: ...", and lines on
// what may still land, what the stop may have missed or could not end. May
// throw bad_alloc.
std::string StopMessage(const Stop& stop, bool shellEnded, int shellStatus);
