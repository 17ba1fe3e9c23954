#include "job.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "progress.h"
#include "signals.h"
#include "unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still awaited once the shell has exited by itself: a
// process it left in the background may hold the pipe open for ever, and
// what was written before the shell ended is in the pipe already.
constexpr std::chrono::milliseconds kOutputAfterShellMs{150};

struct Job {
  pid_t shell = 0;
  bool shellEnded = false;
  int shellStatus = 0;
  bool childrenLeft = true;
  int waitError = 0;  // set when the shell can't be waited for
};

// How far a stop has gone: SIGTERM sent, SIGKILL due at `deadline`.
struct Stop {
  bool started = false;
  bool killing = false;
  bool duringRun = false;  // the shell was still running
  Clock::time_point deadline;
  std::vector<pid_t> terminated;
};

// A child's pid can't be reused before the tool reaps it, so signalling the
// pids listed here can't hit a stranger.
std::vector<pid_t> ChildrenOfTheTool() {
  std::ifstream list("/proc/self/task/" + std::to_string(getpid()) +
                     "/children");
  std::vector<pid_t> children;
  for (pid_t pid = 0; list >> pid;) children.push_back(pid);
  return children;
}

// Signals every child by pid, never the process group: the caller's script
// may share it. Each child gets SIGTERM once; SIGKILL as often as it takes.
void SignalChildren(Stop& stop) {
  for (pid_t child : ChildrenOfTheTool()) {
    if (stop.killing) {
      kill(child, SIGKILL);
    } else if (std::find(stop.terminated.begin(), stop.terminated.end(),
                         child) == stop.terminated.end()) {
      kill(child, SIGTERM);
      stop.terminated.push_back(child);
    }
  }
}

// Reaps every child that has ended, the shell and any orphan alike.
void ReapEnded(Job& job) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == job.shell) {
        job.shellEnded = true;
        job.shellStatus = status;
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    job.childrenLeft = pid == 0;
    if (pid < 0 && !job.shellEnded) job.waitError = errno;
    return;
  }
}

void AdvanceStop(Stop& stop, const Job& job) {
  const Clock::time_point now = Clock::now();
  if (!stop.started && StopSignal() != 0) {
    stop.started = true;
    stop.duringRun = !job.shellEnded;
    stop.deadline = now + std::chrono::milliseconds(kStopGraceMs);
  }
  if (!stop.started) return;
  if (StopCount() >= 2 || now >= stop.deadline) stop.killing = true;
  SignalChildren(stop);
}

int PollTimeout(const Stop& stop) {
  if (!stop.started || stop.killing) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      stop.deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count() + 1));
}

// The sooner of two poll timeouts, -1 being never.
int Sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// The shell exited (not killed: its client may still be writing), and no
// stop is under way, which has rules of its own.
bool ShellExitedByItself(const Job& job, const Stop& stop) {
  return job.shellEnded && WIFEXITED(job.shellStatus) && !stop.started;
}

// One read into the capture; closes the pipe at its end or on an error.
ssize_t ReadChunk(Capture& capture, UniqueFd& pipe) {
  const ssize_t got = ReadIntoCapture(capture, pipe.fd);
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
    pipe.Reset();
  }
  return got;
}

// Reads the bytes the pipe holds now, and no more: each read returns at
// once, however long a writer holds the pipe open.
void ReadWhatIsThere(Capture& capture, UniqueFd& pipe) {
  int held = 0;
  if (pipe.fd < 0 || ioctl(pipe.fd, FIONREAD, &held) != 0) return;
  while (held > 0 && pipe.fd >= 0) {
    const ssize_t got = ReadChunk(capture, pipe);
    if (got > 0) held -= static_cast<int>(std::min<ssize_t>(got, held));
  }
}

int OutputTimeoutMs(const std::optional<Clock::time_point>& outputUntil) {
  if (!outputUntil) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*outputUntil - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// A redraw that can't have the memory for its line is skipped: the job
// must go on being watched.
void TickProgress(ProgressState& progress) {
  try {
    UpdateProgress(progress, Clock::now());
  } catch (const std::bad_alloc&) {
  }
}

// The job's error, if any, in `err`; false when memory for it ran short.
bool WordError(std::optional<std::string>& err, const Job& job,
               const Stop& stop) {
  try {
    if (stop.duringRun) {
      err = "signal: " + SignalDescription(StopSignal());
    } else if (job.waitError != 0) {
      err = std::strerror(job.waitError);
    } else {
      err = StatusMessage(job.shellStatus);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// `captured`: the pipe reached its end, or the shell exited and the short
// wait for output after it is over.
bool Finished(const Job& job, const Stop& stop, bool captured) {
  if (job.waitError != 0) return true;
  if (!stop.started) return captured && job.shellEnded;
  // A stopped job is over when nothing of it is left; once everything is
  // killed, a pipe still held open from outside doesn't hold the tool.
  if (job.childrenLeft || !job.shellEnded) return false;
  return captured || stop.killing;
}

}  // namespace

ExecResult AwaitShell(pid_t shell, int reader, const std::string& script) {
  UniqueFd capturePipe(reader);
  Capture capture = StartCapture();
  Job job;
  job.shell = shell;
  Stop stop;
  ProgressState progress = StartProgress(script, shell, Clock::now());
  // Set once the shell has exited by itself.
  std::optional<Clock::time_point> outputUntil;
  for (;;) {
    // Reaped first: a shell that ended in the same wake-up as a stop signal
    // ended on its own.
    ReapEnded(job);
    AdvanceStop(stop, job);
    if (!outputUntil && ShellExitedByItself(job, stop)) {
      outputUntil = Clock::now() + kOutputAfterShellMs;
      ReadWhatIsThere(capture, capturePipe);
    }
    const bool outputOver = outputUntil && ShellExitedByItself(job, stop) &&
                            Clock::now() >= *outputUntil;
    if (Finished(job, stop, capturePipe.fd < 0 || outputOver)) break;

    pollfd fds[2] = {{capturePipe.fd, POLLIN, 0},
                     {WakeupDescriptor(), POLLIN, 0}};
    const int timeout =
        Sooner(Sooner(PollTimeout(stop), OutputTimeoutMs(outputUntil)),
               ProgressTimeoutMs(progress, Clock::now()));
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      job.waitError = errno;
      break;
    }
    TickProgress(progress);
    if (fds[1].revents != 0) DrainWakeups();
    if (fds[0].revents != 0) ReadChunk(capture, capturePipe);
  }
  // Before anything is printed.
  EraseProgress(progress);

  ExecResult result;
  // Worded while the capture still holds its memory; should even these few
  // bytes not be had, the output gives way to the error.
  if (!WordError(result.err, job, stop)) {
    ReleaseCapture(capture);
    if (!WordError(result.err, job, stop)) result.err = "out of memory";
  }
  result.out = TakeCapture(capture);
  return result;
}
