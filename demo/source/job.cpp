#include "job.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "capture.h"
#include "children.h"
#include "proc_file.h"
#include "progress.h"
#include "signals.h"
#include "stop.h"
#include "unique_fd.h"
#include "waiting.h"

namespace {

using Clock = WaitClock;
using std::chrono::milliseconds;

// How long output is still awaited once the shell and its own children are
// gone: a process they left in the background may hold the pipe open for
// ever, and what they wrote is in the pipe already.
constexpr milliseconds kOutputAfterShell{150};

// The shell's children are looked at this soon after it starts, then ever
// less often: they can be told from later orphans only while it lives.
constexpr milliseconds kFirstLook{10};
constexpr milliseconds kLongestLook{1000};

// The tool's children from before the shell, and the shell's own children
// as seen while it lived. Static: no stack to grow when memory is short.
ProcessList earlierChildren;
ProcessList shellChildren;
ProcessList scratch;

struct Job {
  pid_t shell = 0;
  bool shellEnded = false;
  int shellStatus = 0;
  int waitError = 0;  // set when the shell can't be waited for
  Clock::time_point nextLook;
  milliseconds lookEvery = kFirstLook;
};

// Reaps every child that has ended, the shell and any orphan alike (and
// the caller's earlier children: nobody else can). The shell's status is
// taken once: its pid may then go to another process. True when something
// was reaped.
bool ReapEnded(Job& job) {
  bool reaped = false;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped = true;
      if (pid == job.shell && !job.shellEnded) {
        job.shellEnded = true;
        job.shellStatus = status;
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0 && !job.shellEnded) job.waitError = errno;
    return reaped;
  }
}

// Adds the shell's children of now to those seen before.
void LookAtShellChildren(const Job& job) {
  const int level = ProcLevel();
  ListToolChildren(level, scratch);
  for (size_t i = 0; i < scratch.count; ++i) {
    if (scratch.at[i].pid != job.shell) continue;
    const ProcessRef shell = scratch.at[i];
    ListChildrenOf(shell, level, scratch);
    for (size_t c = 0; c < scratch.count; ++c) {
      if (!Contains(shellChildren, scratch.at[c]) &&
          shellChildren.count < shellChildren.at.size()) {
        shellChildren.at[shellChildren.count++] = scratch.at[c];
      }
    }
    return;
  }
}

void LookIfDue(Job& job, Clock::time_point now) {
  if (job.shellEnded || now < job.nextLook) return;
  LookAtShellChildren(job);
  job.lookEvery = std::min(job.lookEvery * 2, kLongestLook);
  job.nextLook = now + job.lookEvery;
}

bool StillThere(const ProcessRef& process) {
  ProcessStat now;
  return ReadProcessStat(process.procPid, &now) && now.start == process.start &&
         now.state != 'Z' && now.state != 'X';
}

// The shell and the children it was seen with are gone: what is left of
// the job only ever ran in the background.
bool ShellAndOwnChildrenGone(const Job& job) {
  if (!job.shellEnded) return false;
  for (size_t i = 0; i < shellChildren.count; ++i) {
    if (StillThere(shellChildren.at[i])) return false;
  }
  return true;
}

// The shell while it lives, then its children as last seen: one of them
// has the script as its standard input.
void SetProgressReaders(ProgressState& progress, const Job& job) {
  progress.readerCount = 0;
  if (!job.shellEnded) progress.readers[progress.readerCount++] = job.shell;
  for (size_t i = 0; i < shellChildren.count &&
                     progress.readerCount < progress.readers.size();
       ++i) {
    progress.readers[progress.readerCount++] = shellChildren.at[i].pid;
  }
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

// A redraw that can't have the memory for its line is skipped: the job
// must go on being watched.
void TickProgress(ProgressState& progress, const Job& job) {
  if (!progress.on) return;
  try {
    SetProgressReaders(progress, job);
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

// Whether the job is over: nothing of it that the tool waits for is left.
// Without a stop that is the shell and its own children; in a stop, every
// process of the job, unless SIGKILL could not end them.
bool JobOver(const Job& job, const Stop& stop) {
  if (!stop.started) return ShellAndOwnChildrenGone(job);
  if (stop.gaveUp) return true;
  return job.shellEnded && !stop.jobLeft;
}

ExecResult Result(Capture& capture, const Job& job, const Stop& stop) {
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

}  // namespace

void NoteEarlierChildren() {
  earlierChildren.count = 0;
  // Most callers leave none, which one call tells.
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
  ListToolChildren(ProcLevel(), earlierChildren);
}

ExecResult AwaitShell(pid_t shell, int reader, const std::string& script) {
  UniqueFd capturePipe(reader);
  Capture capture = StartCapture();
  Job job;
  job.shell = shell;
  shellChildren.count = 0;
  Stop stop;
  const Clock::time_point started = Clock::now();
  job.nextLook = started + kFirstLook;
  ProgressState progress = StartProgress(script, started);
  // Set once the job is over: output is awaited until then.
  std::optional<Clock::time_point> outputUntil;
  bool ended = true;  // something may have ended: reap, list again
  for (;;) {
    Clock::time_point now = Clock::now();
    // Reaped first: a shell that ended in the same wake-up as a stop signal
    // ended on its own.
    if (ended && ReapEnded(job)) now = Clock::now();
    LookIfDue(job, now);
    BeginStopIfSignalled(stop, job.shellEnded, now);
    AdvanceStop(stop, earlierChildren, job.shell, job.shellEnded, ended, now);
    ended = false;
    if (job.waitError != 0) break;
    if (!outputUntil && JobOver(job, stop)) {
      // What the pipe holds now is the last the report keeps in full.
      ReadWhatIsThere(capture, capturePipe);
      CloseCapture(capture);
      outputUntil = Clock::now() + kOutputAfterShell;
    }
    if (outputUntil && (capturePipe.fd < 0 || Clock::now() >= *outputUntil)) {
      break;
    }

    pollfd fds[2] = {{capturePipe.fd, POLLIN, 0},
                     {WakeupDescriptor(), POLLIN, 0}};
    int timeout = SoonerTimeout(StopTimeoutMs(stop, now),
                                ProgressTimeoutMs(progress, now));
    if (outputUntil) {
      timeout = SoonerTimeout(timeout, MillisecondsUntil(*outputUntil, now));
    }
    if (!job.shellEnded) {
      timeout = SoonerTimeout(timeout, MillisecondsUntil(job.nextLook, now));
    }
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      job.waitError = errno;
      break;
    }
    TickProgress(progress, job);
    if (fds[1].revents != 0) {
      DrainWakeups();
      ended = true;
    }
    if (fds[0].revents != 0) ReadChunk(capture, capturePipe);
  }
  // Before anything is printed.
  EraseProgress(progress);
  return Result(capture, job, stop);
}
