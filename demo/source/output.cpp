#include "output.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "signals.h"
#include "waiting.h"

namespace {

using Clock = WaitClock;

// Set once a stopped tool has given up on a reader that stalls.
bool gaveUp = false;

// Waits until descriptor 1 takes more, together with the wake-up pipe, so
// that a stop signal ends any wait however late it lands. Not stopped, that
// may take as long as the reader likes; stopped, a reader that takes
// nothing for kReportGraceMs is given up on, however many signals come
// meanwhile. False once the tool has given up.
bool AwaitOutput() {
  std::optional<Clock::time_point> deadline;
  while (!gaveUp) {
    if (StopSignal() != 0 && !deadline) {
      deadline = Clock::now() + std::chrono::milliseconds(kReportGraceMs);
    }
    switch (AwaitWritable(STDOUT_FILENO, deadline ? &*deadline : nullptr,
                          WakeupDescriptor())) {
      case Writable::kYes:
      case Writable::kFailed:
        return true;
      case Writable::kWoken:
        DrainWakeups();
        break;
      case Writable::kTimedOut:
        gaveUp = true;
        break;
    }
  }
  return false;
}

// How much one write may carry without blocking once poll() says the output
// takes more. A pipe, a socket or a terminal can stall, and promises only
// PIPE_BUF bytes; anything else (a file, /dev/null) takes everything.
size_t WriteLimit() {
  struct stat out {};
  if (fstat(STDOUT_FILENO, &out) != 0 || S_ISFIFO(out.st_mode) ||
      S_ISSOCK(out.st_mode) || isatty(STDOUT_FILENO)) {
    return PIPE_BUF;
  }
  return SIZE_MAX;
}

// Clamps the parts to `limit` bytes in all; returns how many parts remain.
int Clamp(iovec* parts, int count, size_t limit) {
  for (int i = 0; i < count; ++i) {
    if (parts[i].iov_len >= limit) {
      parts[i].iov_len = limit;
      return i + 1;
    }
    limit -= parts[i].iov_len;
  }
  return count;
}

}  // namespace

void WriteLine(std::string_view text) {
  // A stop that comes while the first line waits for its reader must wake
  // that wait too.
  if (WakeupDescriptor() < 0) OpenWakeups();
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                    {&newline, 1}};
  iovec* next = parts;
  int count = 2;
  const size_t limit = WriteLimit();
  // Never a bare blocking write: a signal taken between a check and the
  // write would leave the write waiting for as long as the reader stalls.
  while (count > 0 && AwaitOutput()) {
    iovec clamped[2] = {next[0], count > 1 ? next[1] : iovec{}};
    const ssize_t written =
        writev(STDOUT_FILENO, clamped, Clamp(clamped, count, limit));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    size_t done = static_cast<size_t>(written);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}
