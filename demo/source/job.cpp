#include "job.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "capture.h"
#include "children.h"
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

// While a stop lasts, the tool's children are listed again this often:
// a process re-parented to the tool sends it no SIGCHLD.
constexpr std::chrono::milliseconds kStopRound{100};

// The processes that got SIGTERM, so that each gets it once; a pid leaves
// when it is reaped, since a new process may then get it. Beyond the
// capacity a process may get SIGTERM more than once.
constexpr size_t kTerminatedCapacity = 512;

// How far a stop has gone: SIGTERM sent, SIGKILL due at `deadline`.
struct Stop {
  bool started = false;
  bool killing = false;
  bool duringRun = false;  // the shell was still running
  Clock::time_point deadline;
  Clock::time_point nextRound;
  int procLevel = 0;              // see ProcLevel()
  bool unlisted = false;          // the children could not be listed
  bool orphansElsewhere = false;  // orphans don't come to the tool
  std::array<pid_t, kTerminatedCapacity> terminated{};
  size_t terminatedCount = 0;
};

bool WasTerminated(const Stop& stop, pid_t pid) {
  const auto end = stop.terminated.begin() + stop.terminatedCount;
  return std::find(stop.terminated.begin(), end, pid) != end;
}

void Forget(Stop& stop, pid_t pid) {
  const auto end = stop.terminated.begin() + stop.terminatedCount;
  const auto at = std::find(stop.terminated.begin(), end, pid);
  if (at == end) return;
  *at = stop.terminated[--stop.terminatedCount];
}

// SIGTERM once, and SIGCONT after it: a stopped process (SIGSTOP, Ctrl-Z)
// would keep SIGTERM pending. SIGKILL as often as it takes.
void Signal(Stop& stop, pid_t pid) {
  if (stop.killing) {
    kill(pid, SIGKILL);
    return;
  }
  if (WasTerminated(stop, pid)) return;
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
  if (stop.terminatedCount < kTerminatedCapacity) {
    stop.terminated[stop.terminatedCount++] = pid;
  }
}

// Signals the shell and every child by pid, never the process group: the
// caller's script may share it. A child's pid can't be reused before the
// tool reaps it, so signalling the listed pids can't hit a stranger; the
// shell is signalled by its pid until it is reaped, whatever the list says.
void SignalChildren(Stop& stop, const Job& job) {
  if (!job.shellEnded) Signal(stop, job.shell);
  ChildList list = OpenChildList(stop.procLevel);
  if (!list.readable) stop.unlisted = true;
  for (pid_t child; (child = NextChild(list)) != 0;) Signal(stop, child);
}

// Reaps every child that has ended, the shell and any orphan alike. The
// shell's status is taken once: its pid may then go to another process.
void ReapEnded(Job& job, Stop& stop) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == job.shell && !job.shellEnded) {
        job.shellEnded = true;
        job.shellStatus = status;
      }
      Forget(stop, pid);
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    job.childrenLeft = pid == 0;
    if (pid < 0 && !job.shellEnded) job.waitError = errno;
    return;
  }
}

// Orphans of the job come to a child subreaper, and to the first process of
// a PID namespace anyway.
bool OrphansComeToTheTool() {
  int subreaper = 0;
  if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0) {
    return true;
  }
  return getpid() == 1;
}

void AdvanceStop(Stop& stop, const Job& job) {
  const Clock::time_point now = Clock::now();
  if (!stop.started && StopSignal() != 0) {
    stop.started = true;
    stop.duringRun = !job.shellEnded;
    stop.deadline = now + std::chrono::milliseconds(kStopGraceMs);
    stop.nextRound = now;
    stop.procLevel = ProcLevel();
    stop.orphansElsewhere = !OrphansComeToTheTool();
  }
  if (!stop.started) return;
  if (!stop.killing && (StopCount() >= 2 || now >= stop.deadline)) {
    stop.killing = true;
    stop.nextRound = now;
  }
  if (now < stop.nextRound) return;
  stop.nextRound = now + kStopRound;
  SignalChildren(stop, job);
}

int PollTimeout(const Stop& stop) {
  if (!stop.started) return -1;
  Clock::time_point due = stop.nextRound;
  if (!stop.killing) due = std::min(due, stop.deadline);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count() + 1));
}

// The report of a stop during the run; a second line when the stop may have
// missed part of the job.
std::string StopMessage(const Stop& stop) {
  std::string message = "signal: " + SignalDescription(StopSignal());
  if (!stop.unlisted && !stop.orphansElsewhere) return message;
  message += "\nthe stop may not have reached every process of the job: ";
  if (stop.unlisted) message += "the tool's children could not be listed";
  if (stop.unlisted && stop.orphansElsewhere) message += ", and ";
  if (stop.orphansElsewhere) message += "the tool is not a child subreaper";
  return message;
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
      err = StopMessage(stop);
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
  // killed, a pipe still held open from outside doesn't hold the tool, and
  // neither do children it can't name.
  if (!job.shellEnded) return false;
  if (job.childrenLeft && !(stop.killing && stop.unlisted)) return false;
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
    ReapEnded(job, stop);
    // Its pid may go to another process now.
    if (job.shellEnded) progress.shell = -1;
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
