#include "children.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "proc_file.h"
#include "unique_fd.h"

namespace {

// Where PID namespaces can nest 32 deep.
constexpr int kMaxLevels = 33;

// The numbers of the "NSpid:" line of a /proc status file: the process's
// pid in /proc's namespace first, in its own namespace last. Returns how
// many there are (0 without the line), storing at most `capacity`.
int NamespacePids(const char* statusPath, pid_t* pids, int capacity) {
  static char text[4096];
  const ssize_t length = ReadWholeFile(statusPath, text, sizeof text);
  if (length <= 0) return 0;
  const char* line = std::strstr(text, "\nNSpid:");
  if (line == nullptr) return 0;
  const char* end = std::strchr(line + 1, '\n');
  const size_t stop =
      static_cast<size_t>((end != nullptr ? end : text + length) - text);
  size_t at = static_cast<size_t>(line - text) + std::strlen("\nNSpid:");
  int count = 0;
  for (uint64_t value = 0; NextNumber(text, stop, &at, &value); ++count) {
    if (count < capacity) pids[count] = static_cast<pid_t>(value);
  }
  return count;
}

// The pid that /proc calls `procPid`, in the tool's namespace; 0 if none.
pid_t InToolNumbering(pid_t procPid, int level) {
  if (level == 0) return procPid;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/status",
                static_cast<int>(procPid));
  pid_t pids[kMaxLevels];
  const int count = NamespacePids(path, pids, kMaxLevels);
  return level < count && level < kMaxLevels ? pids[level] : 0;
}

// Whether process `pid` exists though /proc did not show it.
bool Exists(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) close(pidfd);
  return pidfd >= 0 || errno != ESRCH;
}

// What /proc says of `procPid`, a child of `parent`; false when it is gone
// or has no number in the tool's namespace.
bool Describe(pid_t procPid, pid_t parent, int level, ProcessRef* process) {
  *process = ProcessRef();
  process->procPid = procPid;
  process->parent = parent;
  ProcessStat stat;
  if (!ReadProcessStat(procPid, &stat)) {
    // Named by its parent a moment ago: gone meanwhile, or hidden from the
    // tool. Only its pid can reach it, and only in /proc's own numbering.
    if (level != 0 || !Exists(procPid)) return false;
    process->hidden = true;
    process->pid = procPid;
    return true;
  }
  process->start = stat.start;
  process->state = stat.state;
  process->pid = InToolNumbering(procPid, level);
  return process->pid > 0;
}

// Adds the process to `list`; false when it is full.
bool Append(ProcessList& list, const ProcessRef& process) {
  if (list.count == list.at.size()) {
    list.complete = false;
    return false;
  }
  list.at[list.count++] = process;
  return true;
}

// Adds the children named in one children file.
void AddChildrenFrom(const char* path, pid_t parent, int level,
                     ProcessList& list) {
  // Room for as many pids as a list holds, each up to 7 digits and a space.
  static char text[kProcessCapacity * 8 + 1];
  static pid_t pids[kProcessCapacity];
  const ssize_t length = ReadWholeFile(path, text, sizeof text);
  size_t count = 0;
  if (length < 0 || !ParsePidList(text, static_cast<size_t>(length), pids,
                                  kProcessCapacity, &count)) {
    list.complete = false;
  }
  for (size_t i = 0; i < count; ++i) {
    ProcessRef process;
    if (Describe(pids[i], parent, level, &process)) Append(list, process);
  }
}

// Every thread of a process may have children of its own.
void AddChildrenOf(pid_t procPid, int level, ProcessList& list) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(procPid));
  const UniqueFd tasks(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tasks.fd < 0) return;  // gone meanwhile
  alignas(dirent64) static char entries[4096];
  for (;;) {
    const ssize_t got = getdents64(tasks.fd, entries, sizeof entries);
    if (got < 0) list.complete = false;
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      char children[320];
      std::snprintf(children, sizeof children, "/proc/%d/task/%s/children",
                    static_cast<int>(procPid), entry->d_name);
      AddChildrenFrom(children, procPid, level, list);
    }
  }
}

}  // namespace

int ProcLevel() {
  pid_t pids[kMaxLevels];
  const int count = NamespacePids("/proc/thread-self/status", pids, kMaxLevels);
  return count > 1 ? count - 1 : 0;
}

bool SameProcess(const ProcessRef& a, const ProcessRef& b) {
  return a.pid == b.pid && a.start == b.start;
}

bool Contains(const ProcessList& list, const ProcessRef& process) {
  for (size_t i = 0; i < list.count; ++i) {
    if (SameProcess(list.at[i], process)) return true;
  }
  return false;
}

bool ParsePidList(const char* text, size_t length, pid_t* pids, size_t capacity,
                  size_t* count) {
  *count = 0;
  size_t at = 0;
  for (uint64_t value = 0; NextNumber(text, length, &at, &value);) {
    if (*count == capacity) return false;
    if (value > 0) pids[(*count)++] = static_cast<pid_t>(value);
  }
  return true;
}

void ListToolChildren(int level, ProcessList& list) {
  list.count = 0;
  list.complete = true;
  AddChildrenFrom("/proc/thread-self/children", 0, level, list);
}

namespace {

// The processes found and not yet visited, in a ring. Static: no stack to
// grow when memory is short.
ProcessList found;
size_t foundFirst = 0;
ProcessList generation;  // one process's children, on their way in

}  // namespace

bool WalkJob(const ProcessRef* root, int level, VisitProcess visit,
             void* context) {
  bool complete = true;
  if (root == nullptr) {
    ListToolChildren(level, generation);
  } else {
    ListChildrenOf(*root, level, generation);
  }
  found.count = 0;
  foundFirst = 0;
  for (;;) {
    complete = complete && generation.complete;
    for (size_t i = 0; i < generation.count; ++i) {
      if (found.count == found.at.size()) {
        // Wider than the ring: visited at once, unexpanded.
        complete = false;
        visit(generation.at[i], 0, context);
        continue;
      }
      found.at[(foundFirst + found.count++) % found.at.size()] =
          generation.at[i];
    }
    if (found.count == 0) return complete;
    const ProcessRef next = found.at[foundFirst];
    foundFirst = (foundFirst + 1) % found.at.size();
    --found.count;
    generation.count = 0;
    generation.complete = true;
    // A zombie's children have gone to the subreaper already.
    if (next.state != 'Z' && !next.hidden) {
      AddChildrenOf(next.procPid, level, generation);
    }
    if (next.hidden) complete = false;  // its children can't be listed
    visit(next, generation.count, context);
  }
}

bool StillChildOf(pid_t parent, pid_t pid) {
  static ProcessList children;
  children.count = 0;
  children.complete = true;
  if (parent == 0) {
    // A child of this process's own (ListToolChildren() names no parent).
    AddChildrenFrom("/proc/thread-self/children", 0, 0, children);
  } else {
    AddChildrenOf(parent, 0, children);
  }
  for (size_t i = 0; i < children.count; ++i) {
    if (children.at[i].procPid == pid) return true;
  }
  return false;
}

bool FindToolChild(pid_t pid, int level, ProcessRef* child) {
  static ProcessList children;
  ListToolChildren(level, children);
  for (size_t i = 0; i < children.count; ++i) {
    if (children.at[i].pid == pid) {
      *child = children.at[i];
      return true;
    }
  }
  return false;
}

void ListChildrenOf(const ProcessRef& parent, int level, ProcessList& list) {
  list.count = 0;
  list.complete = true;
  AddChildrenOf(parent.procPid, level, list);
}
