#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

#include "watcher_protocol.h"

// How the job's watcher starts, and starts the shell, at the least cost.
//
// A watcher with memory of its own costs a second address space, made and
// torn down on every run (about 1.2 ms on a paravirtualised machine). So
// where it can, the tool starts the watcher as a process that shares the
// tool's memory (clone(CLONE_VM), no thread of the tool's), from a record
// the tool filled in beforehand. Sharing, the watcher makes only raw system
// calls (raw_syscall.h) on that record and a stack of its own, both static,
// so it takes no lock of the C library's, leaves errno alone and needs no
// memory the tool could free. It starts the shell, reports, reaps; a short
// run ends there. The first time it has more to do (a request, the tool's
// end, or a job that has run for kOwnMemoryAfterMs), it takes memory of its
// own by running the tool's program again in its watcher role, handing
// over what it knows (ResumeWatcher(), watcher.h), and goes on as a forked
// watcher would.
//
// Where sharing can't be had (no raw calls in this build, no /proc to find
// the program by, clone() refused), the watcher is forked and goes on in
// the same process: WatcherLaunch::goOn.

// How long the sharing watcher keeps to the tool's memory when nothing
// happens: while it shares it, the out-of-memory killer that picks either
// process ends both, and then nothing cancels the job.
constexpr int kOwnMemoryAfterMs = 200;

// What the watcher knows when it takes memory of its own.
struct WatcherHandover {
  int control = -1;       // the tool's requests
  int reports = -1;       // to the tool
  int capture = -1;       // the capture pipe's read end
  int childSignals = -1;  // a signalfd for SIGCHLD, or -1
  pid_t shell = 0;
  int shellReaped = 0;
  int shellStatus = 0;
  int shellReported = 0;  // the shell's end was sent to the tool
  int toolGone = 0;       // the requests ended without a release
  int hasRequest = 0;     // `request` was read and not yet acted on
  WatcherRequest request;
};

// Everything the watcher needs to start, prepared before it exists.
struct WatcherLaunch {
  char* shellArguments[4] = {};  // /bin/sh -c command
  char** environment = nullptr;
  int output = -1;              // the capture's write end: the shell's 1 and 2
  int optionFd = -1;            // the option file, kept for the shell, or -1
  uint64_t callerIgnored = 0;   // bit N-1: signal N stays ignored in the shell
  uint64_t watcherIgnores = 0;  // bit N-1: the watcher blocks signal N
  uint64_t toolIgnores = 0;     // bit N-1: the tool ignores signal N itself
  int control = -1;
  int reports = -1;
  int capture = -1;
  bool ownGroup = false;
  bool shared = false;  // set by LaunchSharedWatcher()
  // A forked watcher goes on here; never returns.
  void (*goOn)(const WatcherHandover&) = nullptr;
  // Set by the shell's starter when exec failed; read once it has.
  volatile int spawnError = 0;
  // Whether the starter began with every handler at its default.
  volatile bool handlersCleared = false;
};

// Whether this build can start a watcher that shares the tool's memory
// (with /proc, to find the program by, mounted: `procMounted`).
bool CanShareWithWatcher(bool procMounted);

// Starts the watcher sharing the tool's memory; `launch` must stay as it is
// for the whole run (static). The watcher's pid, or -errno of clone(): then
// nothing started. Every signal must be blocked around the call.
long LaunchSharedWatcher(WatcherLaunch* launch);

// The forked watcher's start: starts the shell, reports, and goes on to
// `launch.goOn`.
[[noreturn]] void RunForkedWatcher(WatcherLaunch* launch);

// Closes every descriptor but those in `keep` (-1: none), with raw calls:
// close_range() where the kernel has it and no filter refuses it, else
// those /proc/self/fd lists, else one by one up to kCloseOneByOneBound.
void CloseAllBut(std::array<int, 5> keep);

// The most descriptors closed one by one where neither close_range() nor
// /proc can say which are open: a limit of 2^30 must not take minutes.
constexpr unsigned kCloseOneByOneBound = 65536;

// The program's first two arguments in the watcher's role, and the count
// of all of them (see ResumeWatcher()).
constexpr char kWatcherName[] = "sqlimport-stop";
constexpr char kResumeFlag[] = "--resume-watch";
constexpr int kResumeArgumentCount = 2 + 14;
