#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Waits until descriptor 1 takes more. Not stopped, that may take as long as
// the reader likes; stopped, the whole output gets one grace period (and
// ends at a second stop signal), however slowly the reader takes it.
bool AwaitWritable() {
  pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  const bool stopped = StopSignal() != 0;
  const int ready = poll(&out, 1, stopped ? StoppedWaitMs() : -1);
  if (ready == 0 || (stopped && StopCount() >= 2)) gaveUp = true;
  return !gaveUp && (ready > 0 || errno == EINTR);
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
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                    {&newline, 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0 && !gaveUp) {
    ssize_t written;
    if (StopSignal() != 0) {
      // Stopped: wait with a limit, then write no more than a pipe takes
      // without blocking.
      if (!AwaitWritable()) continue;
      iovec clamped[2] = {next[0], count > 1 ? next[1] : iovec{}};
      written = writev(STDOUT_FILENO, clamped, Clamp(clamped, count, PIPE_BUF));
    } else {
      written = writev(STDOUT_FILENO, next, count);
    }
    if (written < 0) {
      if (errno == EAGAIN) AwaitWritable();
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

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is `fd`.
      if (open("/dev/null", O_RDWR) == -1) return;
    }
  }
}
