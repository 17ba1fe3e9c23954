#include "children.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Reads at most `size - 1` bytes of the file at `path` into `text`, ended by
// a NUL; false when it can't be read.
bool ReadSmallFile(const char* path, char* text, size_t size) {
  const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return false;
  size_t got = 0;
  while (got < size - 1) {
    const ssize_t n = read(file.fd, text + got, size - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text[got] = '\0';
  return got > 0;
}

// The numbers of the "NSpid:" line of a /proc status file: the process's
// pid in /proc's namespace first, in its own namespace last. Returns how
// many there are (0 without the line), storing at most `capacity`.
int NamespacePids(const char* statusPath, pid_t* pids, int capacity) {
  char text[4096];
  if (!ReadSmallFile(statusPath, text, sizeof text)) return 0;
  const char* line = std::strstr(text, "\nNSpid:");
  if (line == nullptr) return 0;
  const char* at = line + std::strlen("\nNSpid:");
  int count = 0;
  for (;;) {
    while (*at == ' ' || *at == '\t') ++at;
    if (*at < '0' || *at > '9') return count;
    long value = 0;
    while (*at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
    if (count < capacity) pids[count] = static_cast<pid_t>(value);
    ++count;
  }
}

// Where PID namespaces can nest 32 deep.
constexpr int kMaxLevels = 33;

// The pid that /proc calls `procPid`, in the tool's namespace; 0 if none.
pid_t InToolNumbering(pid_t procPid, int level) {
  if (level == 0) return procPid;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status",
                static_cast<int>(procPid));
  pid_t pids[kMaxLevels];
  const int count = NamespacePids(path, pids, kMaxLevels);
  return level < count && level < kMaxLevels ? pids[level] : 0;
}

// Reads more of the list; false at its end.
bool Refill(ChildList& list) {
  if (list.file.fd < 0) return false;
  std::memmove(list.buffer, list.buffer + list.next, list.end - list.next);
  list.end -= list.next;
  list.next = 0;
  const ssize_t got =
      read(list.file.fd, list.buffer + list.end, sizeof list.buffer - list.end);
  if (got <= 0) {
    list.file.Reset();
    return false;
  }
  list.end += static_cast<size_t>(got);
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int ProcLevel() {
  pid_t pids[kMaxLevels];
  const int count = NamespacePids("/proc/thread-self/status", pids, kMaxLevels);
  return count > 1 ? count - 1 : 0;
}

ChildList OpenChildList(int level) {
  ChildList list;
  list.level = level;
  list.file =
      UniqueFd(open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC));
  list.readable = list.file.fd >= 0;
  return list;
}

pid_t NextChild(ChildList& list) {
  for (;;) {
    // Skip to a number, then make sure the whole of it is in the buffer.
    while (list.next < list.end && !IsDigit(list.buffer[list.next])) {
      ++list.next;
    }
    size_t stop = list.next;
    while (stop < list.end && IsDigit(list.buffer[stop])) ++stop;
    if (stop == list.end) {
      if (Refill(list)) continue;
      if (list.next == list.end) return 0;
    }
    long value = 0;
    for (size_t i = list.next; i < stop; ++i) {
      value = value * 10 + (list.buffer[i] - '0');
    }
    list.next = stop;
    const pid_t child = InToolNumbering(static_cast<pid_t>(value), list.level);
    if (child > 0) return child;
  }
}
