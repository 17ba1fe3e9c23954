#pragma once

#include <sys/types.h>

#include <cstddef>

#include "unique_fd.h"

// The tool's children as /proc lists them (/proc/thread-self/children), with
// each pid put into the numbering of the tool's own PID namespace: under
// `unshare --pid` without a /proc of its own, /proc counts in the parent
// namespace, and the numbers it lists name other processes (or none) there.
// Reads with open() and read() into fixed buffers: nothing is allocated, so
// a stop works however short memory is.
//
//   ChildList list = OpenChildList(ProcLevel());
//   for (pid_t child; (child = NextChild(list)) != 0;) ...

// How many PID namespaces /proc's lies above the tool's: 0 when /proc is the
// tool's own (or can't tell).
int ProcLevel();

struct ChildList {
  UniqueFd file;
  bool readable = false;  // the list could be opened
  int level = 0;
  char buffer[512];
  size_t next = 0;  // the first byte not yet parsed
  size_t end = 0;   // the end of what was read
};

ChildList OpenChildList(int level);

// The next child, in the tool's numbering; 0 at the end of the list. A child
// whose number in the tool's namespace can't be found is left out.
pid_t NextChild(ChildList& list);
