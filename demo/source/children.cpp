#include "children.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// Adds the process /proc calls `procPid` to `list`, unless it is gone or
// has no number in the tool's namespace.
void Add(pid_t procPid, int level, ProcessList& list) {
  ProcessRef process;
  process.procPid = procPid;
  ProcessStat stat;
  if (!ReadProcessStat(procPid, &stat)) return;  // gone meanwhile
  process.start = stat.start;
  process.state = stat.state;
  process.pid = InToolNumbering(procPid, level);
  if (process.pid <= 0) return;
  if (list.count == list.at.size()) {
    list.complete = false;
    return;
  }
  list.at[list.count++] = process;
}

// Adds the children named in one children file.
void AddChildrenFrom(const char* path, int level, ProcessList& list) {
  static char text[16384];
  static pid_t pids[kProcessCapacity];
  const ssize_t length = ReadWholeFile(path, text, sizeof text);
  size_t count = 0;
  if (length < 0 || !ParsePidList(text, static_cast<size_t>(length), pids,
                                  kProcessCapacity, &count)) {
    list.complete = false;
  }
  for (size_t i = 0; i < count; ++i) Add(pids[i], level, list);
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
      AddChildrenFrom(children, level, list);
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
  AddChildrenFrom("/proc/thread-self/children", level, list);
}

void ListJob(const ProcessList& earlier, int level, ProcessList& job) {
  ListToolChildren(level, job);
  // The caller's children stay out; what remains is the shell and the
  // orphans that came to the tool since.
  size_t kept = 0;
  for (size_t i = 0; i < job.count; ++i) {
    if (!Contains(earlier, job.at[i])) job.at[kept++] = job.at[i];
  }
  job.count = kept;
  // Breadth first: each process's children are added behind it.
  for (size_t i = 0; i < job.count; ++i) {
    if (job.at[i].state != 'Z') AddChildrenOf(job.at[i].procPid, level, job);
  }
}

void ListChildrenOf(const ProcessRef& parent, int level, ProcessList& list) {
  list.count = 0;
  list.complete = true;
  AddChildrenOf(parent.procPid, level, list);
}
