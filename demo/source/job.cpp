#include "job.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "progress.h"
#include "signals.h"
#include "unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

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
  for (;;) {
    // Reaped first: a shell that ended in the same wake-up as a stop signal
    // ended on its own.
    ReapEnded(job);
    AdvanceStop(stop, job);
    if (Finished(job, stop, capturePipe.fd < 0)) break;

    pollfd fds[2] = {{capturePipe.fd, POLLIN, 0},
                     {WakeupDescriptor(), POLLIN, 0}};
    const int timeout =
        Sooner(PollTimeout(stop), ProgressTimeoutMs(progress, Clock::now()));
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      job.waitError = errno;
      break;
    }
    UpdateProgress(progress, Clock::now());
    if (fds[1].revents != 0) DrainWakeups();
    if (fds[0].revents != 0) {
      const ssize_t got = ReadIntoCapture(capture, capturePipe.fd);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        capturePipe.Reset();
      }
    }
  }
  // Before anything is printed.
  EraseProgress(progress);

  ExecResult result;
  result.out = TakeCapture(capture);
  if (stop.duringRun) {
    result.err = "signal: " + SignalDescription(StopSignal());
  } else if (job.waitError != 0) {
    result.err = std::strerror(job.waitError);
  } else {
    result.err = StatusMessage(job.shellStatus);
  }
  return result;
}
