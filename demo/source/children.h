#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

// Processes as /proc shows them: the tool's children and their descendants
// (/proc/PID/task/TID/children), each with its number in /proc's PID
// namespace, its number in the tool's own (under `unshare --pid` without a
// /proc of its own the two differ) and its start time, which with the pid
// tells one process from a later one that got the same number. Nothing is
// allocated, so that a stop works however short memory is.

// How many PID namespaces /proc's lies above the tool's: 0 when /proc is the
// tool's own (or can't tell).
int ProcLevel();

struct ProcessRef {
  pid_t procPid = 0;  // in /proc's numbering
  pid_t pid = 0;      // in the tool's numbering
  uint64_t start = 0;
  char state = '?';  // as /proc/PID/stat gives it: 'Z' for a zombie
  // A process its parent's children list names but /proc will not show
  // (hidepid, a process of another user): known only by its pid and its
  // parent, `parent` in /proc's numbering.
  bool hidden = false;
  pid_t parent = 0;
};

bool SameProcess(const ProcessRef& a, const ProcessRef& b);

constexpr size_t kProcessCapacity = 4096;

// `complete` is false when some list could not be read, or did not fit.
struct ProcessList {
  std::array<ProcessRef, kProcessCapacity> at{};
  size_t count = 0;
  bool complete = true;
};

bool Contains(const ProcessList& list, const ProcessRef& process);

// The numbers of a children file's text ("12 34 "), in order; false when
// more than `capacity` (the rest is left out). Exposed for its tests.
bool ParsePidList(const char* text, size_t length, pid_t* pids, size_t capacity,
                  size_t* count);

// The tool's own children (all of them: zombies too).
void ListToolChildren(int level, ProcessList& list);

// Walks the processes below `root` (the tool's own children and below when
// null), parents before their children, and hands each to `visit` once
// its own children have been queued (with how many it has), so that a
// process the visit ends leaves no orphan unseen. Zombies are visited too, with
// state 'Z'. Memory is bounded by the widest generation, not the whole job.
// Returns false when some list of children could not be read or did not fit.
using VisitProcess = void (*)(const ProcessRef& process, size_t children,
                              void* context);
bool WalkJob(const ProcessRef* root, int level, VisitProcess visit,
             void* context);

// Whether `parent` (in /proc's numbering; 0 for this process) still has the
// child `pid`.
bool StillChildOf(pid_t parent, pid_t pid);

// The tool's child `pid`, as /proc shows it; false when it is not one.
bool FindToolChild(pid_t pid, int level, ProcessRef* child);

// The children of process `parent` (every thread's), for a look at what the
// shell started.
void ListChildrenOf(const ProcessRef& parent, int level, ProcessList& list);
