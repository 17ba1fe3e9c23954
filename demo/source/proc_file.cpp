#include "proc_file.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unique_fd.h"

ssize_t ReadWhole(int fd, char* text, size_t size) {
  if (size == 0) return -1;
  size_t used = 0;
  for (;;) {
    const ssize_t got = read(fd, text + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    used += static_cast<size_t>(got);
    // Full: the file may go on, and a cut list must not pass for whole.
    if (used == size - 1) return -1;
  }
  text[used] = '\0';
  return static_cast<ssize_t>(used);
}

ssize_t ReadWholeFile(const char* path, char* text, size_t size) {
  const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return -1;
  return ReadWhole(file.fd, text, size);
}

bool NextNumber(const char* text, size_t length, size_t* at, uint64_t* value) {
  size_t i = *at;
  while (i < length && (text[i] < '0' || text[i] > '9')) ++i;
  if (i == length) {
    *at = i;
    return false;
  }
  uint64_t number = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
  }
  *at = i;
  *value = number;
  return true;
}

bool ReadProcessStat(pid_t procPid, ProcessStat* stat) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(procPid));
  return ReadStatFile(path, stat);
}

bool ReadStatFile(const char* path, ProcessStat* stat) {
  char text[1024];
  const ssize_t length = ReadWholeFile(path, text, sizeof text);
  if (length <= 0) return false;
  // The name in parentheses may hold anything, a ')' and spaces included:
  // the fields start after the last ')'.
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return false;
  stat->state = close[2];
  // From the state on, fields are numbers separated by single spaces;
  // ppid is the 4th field of the file, tty_nr the 7th, starttime the 22nd
  // and exit_code the 52nd.
  size_t at = static_cast<size_t>(close + 3 - text);
  const size_t end = static_cast<size_t>(length);
  uint64_t value = 0;
  for (int field = 4; field <= 22; ++field) {
    // Some fields may be negative; their sign is skipped with them.
    if (!NextNumber(text, end, &at, &value)) return false;
    if (field == 4) stat->parent = static_cast<pid_t>(value);
    if (field == 7) stat->terminal = value;
  }
  stat->start = value;
  stat->hasExitCode = false;
  for (int field = 23; field <= 52; ++field) {
    if (!NextNumber(text, end, &at, &value)) return true;
  }
  stat->hasExitCode = true;
  stat->exitCode = static_cast<int>(value);
  return true;
}

namespace {

// The hexadecimal mask on the status line that starts with `field`.
bool MaskAfter(const char* text, const char* field, uint64_t* mask) {
  const char* line = std::strstr(text, field);
  if (line == nullptr) return false;
  const char* digits = line + std::strlen(field);
  char* end = nullptr;
  errno = 0;
  *mask = std::strtoull(digits, &end, 16);
  return errno == 0 && end != digits && *end == '\n';
}

}  // namespace

bool ReadSignalDispositions(const char* statusPath,
                            SignalDispositions* dispositions) {
  char text[4096];
  if (ReadWholeFile(statusPath, text, sizeof text) <= 0) return false;
  return MaskAfter(text, "\nSigIgn:\t", &dispositions->ignored) &&
         MaskAfter(text, "\nSigCgt:\t", &dispositions->caught);
}

InputWait WaitsForInput(pid_t procPid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/syscall",
                static_cast<int>(procPid));
  char text[256];
  if (ReadWholeFile(path, text, sizeof text) <= 0) return InputWait::kUnknown;
  // "NR ARG0 ...": the call it is blocked in and its first argument; a
  // running process shows "running".
  char expected[32];
  std::snprintf(expected, sizeof expected, "%ld 0x0 ",
                static_cast<long>(SYS_read));
  return std::strncmp(text, expected, std::strlen(expected)) == 0
             ? InputWait::kWaiting
             : InputWait::kBusy;
}
