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
#include <string_view>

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

// The shell's own children as seen while it lived. Static: no stack to
// grow when memory is short.
ProcessList shellChildren;
ProcessList scratch;

struct Job {
  Watcher* watcher = nullptr;
  bool watcherEnded = false;  // reaped: its status in `watcherStatus`
  int watcherStatus = 0;
  bool reportsEnded = false;
  pid_t shell = 0;
  bool shellEnded = false;
  int shellStatus = 0;
  bool subreaper = false;
  int waitError = 0;  // set when the shell can't be waited for
  Clock::time_point nextLook;
  milliseconds lookEvery = kFirstLook;
};

// Reaps every child of the tool that has ended: the watcher, and the
// caller's earlier children (nobody else can). True when something was.
bool ReapEnded(Job& job) {
  bool reaped = false;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped = true;
      if (pid == job.watcher->pid && !job.watcherEnded) {
        job.watcherEnded = true;
        job.watcherStatus = status;
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return reaped;
  }
}

// The watcher's status, once it has ended.
int WatcherStatus(Job& job) {
  while (!job.watcherEnded) {
    int status = 0;
    const pid_t pid = waitpid(job.watcher->pid, &status, 0);
    if (pid == job.watcher->pid) {
      job.watcherEnded = true;
      job.watcherStatus = status;
    } else if (pid < 0 && errno != EINTR) {
      job.waitError = errno;
      break;
    }
  }
  return job.watcherStatus;
}

// Takes what the watcher reported: the shell's end, and that something of
// the job ended. A watcher that ends before the shell's end leaves its own
// status as the shell's. True when something ended.
bool TakeReports(Job& job) {
  bool ended = false;
  WatcherReport report;
  bool gone = false;
  while (ReadWatcherReport(*job.watcher, 0, &report, &gone)) {
    ended = true;
    if (report.event == WatcherEvent::kReaped && report.pid == job.shell &&
        !job.shellEnded) {
      job.shellEnded = true;
      job.shellStatus = report.value;
    }
  }
  if (gone && !job.reportsEnded) {
    job.reportsEnded = true;
    ended = true;
    if (!job.shellEnded) {
      job.shellStatus = WatcherStatus(job);
      job.shellEnded = true;
    }
  }
  return ended;
}

// The watcher, as /proc shows it; false when it can't be found.
bool FindWatcher(const Job& job, ProcessRef* watcher) {
  return !job.watcherEnded &&
         FindToolChild(job.watcher->pid, ProcLevel(), watcher);
}

// Adds the shell's children of now to those seen before.
void LookAtShellChildren(const Job& job) {
  const int level = ProcLevel();
  ProcessRef watcher;
  if (!FindWatcher(job, &watcher)) return;
  ListChildrenOf(watcher, level, scratch);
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

// The lines in which the client says how its cancel went ("Ctrl-C --
// query killed.", "Ctrl-C -- sorry, cannot connect to server to kill query,
// giving up ..."), looked for in the newest output during a stop.
constexpr char kCancelled[] = "-- query killed.";
constexpr char kCancelFailed[] = "cannot connect to server to kill query";
constexpr size_t kClientLinesTail = 4096;
struct ClientLines {
  uint64_t seenUpTo = 0;  // the capture's total when last looked at
};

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
      err = StopMessage(stop, job.shellEnded, job.shellStatus);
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

// Starts the stop when a stop signal has come, and notes a second one.
void BeginStopIfSignalled(Stop& stop, const Job& job, Clock::time_point now) {
  if (!stop.started && StopSignal() != 0) {
    BeginStop(stop, StopSignal(), job.shellEnded, now);
    stop.jobHasInterrupt = StopFromTerminal() == kTerminalInterrupt;
    stop.terminalOther = StopFromTerminal() == kTerminalOther;
    stop.orphansElsewhere = !job.subreaper;
  }
  stop.hurried = StopHurried();
}

// What the client said of its cancel, as it arrived during the stop.
void NoteClientLines(Stop& stop, const Capture& capture, ClientLines& lines) {
  if (!stop.started || capture.total == lines.seenUpTo) return;
  char tail[kClientLinesTail];
  const size_t length = CopyCaptureTail(capture, tail, sizeof tail);
  const std::string_view text(tail, length);
  if (text.find(kCancelled) != std::string_view::npos) stop.cancelled = true;
  if (text.find(kCancelFailed) != std::string_view::npos) {
    stop.cancelFailed = true;
  }
  lines.seenUpTo = capture.total;
}

void AdvanceJobStop(Stop& stop, const Job& job, bool relist,
                    Clock::time_point now) {
  if (!stop.started) return;
  ProcessRef watcher;
  JobRoot root;
  root.found = FindWatcher(job, &watcher);
  root.below = &watcher;
  root.shell = job.shell;
  root.shellEnded = job.shellEnded;
  AdvanceStop(stop, root, relist, now);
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

ExecResult AwaitShell(Watcher& watcher, pid_t shell, bool subreaper, int reader,
                      const std::string& script) {
  UniqueFd capturePipe(reader);
  Capture capture = StartCapture();
  Job job;
  job.watcher = &watcher;
  job.shell = shell;
  job.subreaper = subreaper;
  shellChildren.count = 0;
  Stop stop;
  ClientLines lines;
  const Clock::time_point started = Clock::now();
  job.nextLook = started + kFirstLook;
  ProgressState progress = StartProgress(script, started);
  // Set once the job is over: output is awaited until then.
  std::optional<Clock::time_point> outputUntil;
  bool ended = true;  // something may have ended: reap, walk again
  for (;;) {
    Clock::time_point now = Clock::now();
    // Taken first: a shell that ended in the same wake-up as a stop signal
    // ended on its own.
    if (ended) {
      ReapEnded(job);
      TakeReports(job);
      now = Clock::now();
    }
    LookIfDue(job, now);
    BeginStopIfSignalled(stop, job, now);
    NoteClientLines(stop, capture, lines);
    AdvanceJobStop(stop, job, ended, now);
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

    pollfd fds[3] = {{capturePipe.fd, POLLIN, 0},
                     {WakeupDescriptor(), POLLIN, 0},
                     {job.reportsEnded ? -1 : watcher.reports.fd, POLLIN, 0}};
    int timeout = SoonerTimeout(StopTimeoutMs(stop, now),
                                ProgressTimeoutMs(progress, now));
    if (outputUntil) {
      timeout = SoonerTimeout(timeout, MillisecondsUntil(*outputUntil, now));
    }
    if (!job.shellEnded) {
      timeout = SoonerTimeout(timeout, MillisecondsUntil(job.nextLook, now));
    }
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
      job.waitError = errno;
      break;
    }
    TickProgress(progress, job);
    if (fds[1].revents != 0) {
      DrainWakeups();
      ended = true;
    }
    if (fds[2].revents != 0) ended = true;
    if (fds[0].revents != 0) ReadChunk(capture, capturePipe);
  }
  // Before anything is printed.
  EraseProgress(progress);
  ReleaseWatcher(watcher);
  return Result(capture, job, stop);
}
