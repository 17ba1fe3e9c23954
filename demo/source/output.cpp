#include "output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "signals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set once a stopped tool has given up on a reader that stalls.
bool gaveUp = false;
// When a stopped tool gives up; set by its first write after the stop.
std::optional<Clock::time_point> giveUpAt;

// Milliseconds a stopped tool still waits for its reader.
int StoppedWaitMs() {
  const Clock::time_point now = Clock::now();
  if (!giveUpAt) giveUpAt = now + std::chrono::milliseconds(kReportGraceMs);
  if (now >= *giveUpAt) return 0;
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - now).count());
}

// Waits until descriptor 1 takes more, together with the wake-up pipe, so
// that a stop signal ends any wait however late it lands. Not stopped, that
// may take as long as the reader likes; stopped, the whole output gets one
// grace period (and ends at a second stop signal), however slowly the
// reader takes it. False once the tool has given up.
bool AwaitWritable() {
  while (!gaveUp) {
    const bool stopped = StopSignal() != 0;
    if (stopped && StopCount() >= 2) break;
    pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0},
                     {WakeupDescriptor(), POLLIN, 0}};
    const int ready = poll(fds, 2, stopped ? StoppedWaitMs() : -1);
    if (ready == 0) break;
    // An error is the write's to report.
    if (ready < 0 && errno != EINTR) return true;
    if (ready > 0 && fds[1].revents != 0) DrainWakeups();
    if (ready > 0 && fds[0].revents != 0) return true;
  }
  gaveUp = true;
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
  while (count > 0 && AwaitWritable()) {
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
