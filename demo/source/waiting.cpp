/*
 * Turns steady-clock deadlines into poll() timeouts and waits for a writable descriptor, with the
 * time left worked out again after an interruption.
 */
#include "waiting.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

int MillisecondsUntil(WaitClock::time_point when, WaitClock::time_point now) {
  if (when <= now) return 0;
  // Rounded down, a last 0.4 ms would become 0 and a poll() loop would spin until the deadline.
  const int64_t left =
      std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

int SoonerTimeout(int a, int b) {
  // With both negative, `b` comes back, which still means never.
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

Writable AwaitWritable(int fd, const WaitClock::time_point* deadline,
                       int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    const int timeout = deadline == nullptr
                            ? -1
                            : MillisecondsUntil(*deadline, WaitClock::now());
    const int ready = poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Writable::kFailed;
    if (ready == 0) return Writable::kTimedOut;
    // An error or hang-up on `fd` is the write's to report.
    if (fds[0].revents != 0) return Writable::kYes;
    // Only `wakeFd` can be ready here; with both ready, kYes wins.
    return Writable::kWoken;
  }
}
