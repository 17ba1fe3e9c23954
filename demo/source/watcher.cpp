#include "watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include "signals.h"
#include "stop.h"

namespace {

// How long the tool waits for a released watcher to end: it ends at once
// unless it is stopped (Ctrl-Z), and then it is left to whoever adopts it.
constexpr int kReleaseWaitMs = 1000;

// Sends one record; false when it could not be sent whole (a full pipe or
// a tool that is gone).
bool Send(int fd, WatcherEvent event, pid_t pid, int value) {
  const WatcherReport report{event, pid, value};
  return write(fd, &report, sizeof report) ==
         static_cast<ssize_t>(sizeof report);
}

// Every signal that would end the watcher is ignored: a terminal's keys, a
// group's TERM and a hangup reach the tool, which stops the job. SIGCHLD
// is taken through `*childSignals` (a signalfd, -1 if none could be had).
void PrepareWatcherSignals(int* childSignals) {
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    if (signal == SIGPIPE || IsStopSignal(signal)) {
      struct sigaction action {};
      action.sa_handler = SIG_IGN;
      sigaction(signal, &action, nullptr);
    }
  }
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  *childSignals = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  sigprocmask(SIG_SETMASK, &child, nullptr);
}

// The most descriptors closed one by one where neither close_range() nor
// /proc can say which are open: a limit of 2^30 must not take minutes.
constexpr unsigned kCloseOneByOneBound = 65536;

// Closes [first, last] one by one, up to the descriptor limit.
void CloseEachUpTo(unsigned first, unsigned last) {
  const long limit = sysconf(_SC_OPEN_MAX);
  unsigned end = limit > 0 ? static_cast<unsigned>(limit) : kCloseOneByOneBound;
  if (end > kCloseOneByOneBound) end = kCloseOneByOneBound;
  for (unsigned fd = first; fd <= last && fd < end; ++fd)
    close(static_cast<int>(fd));
}

// Closes the open descriptors in [first, last] that /proc/self/fd lists,
// reading it with getdents64 into a static buffer (no allocation); false
// when /proc can't be read.
bool CloseListedIn(unsigned first, unsigned last) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) static char entries[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short length = 0;
      __builtin_memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      unsigned fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') number = false;
        fd = fd * 10 + static_cast<unsigned>(*c - '0');
      }
      if (number && fd >= first && fd <= last && static_cast<int>(fd) != dir) {
        close(static_cast<int>(fd));
      }
    }
  }
  close(dir);
  return true;
}

// close_range() where the kernel has it and no filter refuses it, else the
// list in /proc, else one by one.
void CloseRange(unsigned first, unsigned last) {
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  if (!CloseListedIn(first, last)) CloseEachUpTo(first, last);
}

// Closes every descriptor but those in `keep` (sorted): the caller's
// descriptors are the shell's now, and a caller waiting for the end of its
// pipe to the tool must not wait for the watcher too.
void CloseAllBut(std::array<int, 4> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 0;
  for (const int fd : keep) {
    if (fd < 0) continue;
    const auto upTo = static_cast<unsigned>(fd);
    if (upTo > first) CloseRange(first, upTo - 1);
    first = upTo + 1;
  }
  CloseRange(first, ~0u);
}

struct WatchState {
  pid_t shell = 0;
  bool shellReaped = false;
  bool shellReported = false;
  int shellStatus = 0;
  bool toolGone = false;
  bool doneReported = false;
  Stop stop;
};

// Reaps whatever of the job has ended and tells the tool; true when
// something was reaped.
bool ReapAndReport(WatchState& state, int reports) {
  bool reaped = false;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) break;
    reaped = true;
    NoteReaped(state.stop, pid, status, pid == state.shell);
    if (pid == state.shell) {
      state.shellReaped = true;
      state.shellStatus = status;
    } else if (!state.toolGone) {
      // Only a wake-up for the tool: it walks the job again anyway.
      Send(reports, WatcherEvent::kReaped, pid, status);
    }
  }
  return reaped;
}

// The records the report depends on, sent until the pipe takes them: the
// shell's end, then the stop's.
bool SendPending(WatchState& state, int reports) {
  if (state.toolGone) return false;
  if (state.shellReaped && !state.shellReported) {
    state.shellReported =
        Send(reports, WatcherEvent::kReaped, state.shell, state.shellStatus);
    if (!state.shellReported) return true;
  }
  if (state.shellReported && !state.doneReported &&
      StopFinished(state.stop, state.shellReaped)) {
    state.doneReported = Send(reports, WatcherEvent::kStopDone, state.shell,
                              StopOutcome(state.stop));
    return !state.doneReported;
  }
  return false;
}

// Drains what the job still writes, once the tool is not there to read
// it: the client must neither block on a full pipe nor die of a broken
// one in the middle of its cancel.
void Discard(UniqueFd& capture) {
  static char sink[16384];
  const ssize_t got = read(capture.fd, sink, sizeof sink);
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
    capture.Reset();
  }
}

// Takes one request of the tool's; the end of the pipe means the tool is
// gone without a word, and the job is stopped as it would have been.
void TakeRequest(WatchState& state, int control) {
  WatcherRequest request;
  const ssize_t got = read(control, &request, sizeof request);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got != static_cast<ssize_t>(sizeof request)) {
    state.toolGone = true;
    BeginStop(state.stop, SIGKILL, state.shellReaped, WaitClock::now());
    return;
  }
  switch (request.ask) {
    case WatcherAsk::kRelease:
      _exit(0);
    case WatcherAsk::kStop:
      BeginStop(
          state.stop, request.signal, state.shellReaped,
          WaitClock::time_point(std::chrono::duration_cast<WaitClock::duration>(
              std::chrono::nanoseconds(request.atNs))));
      state.stop.jobHasInterrupt = request.jobHasInterrupt != 0;
      break;
    case WatcherAsk::kHurry:
      state.stop.hurried = true;
      break;
    case WatcherAsk::kCancelled:
      state.stop.cancelled = true;
      break;
  }
}

[[noreturn]] void Watch(WatchState& state, int control, int reports,
                        int childSignals, UniqueFd capture) {
  bool relist = true;
  for (;;) {
    if (ReapAndReport(state, reports)) relist = true;
    const WaitClock::time_point now = WaitClock::now();
    Stop& stop = state.stop;
    const bool running = stop.started && !StopFinished(stop, state.shellReaped);
    if (running) {
      JobRoot root;
      root.shell = state.shell;
      root.shellEnded = state.shellReaped;
      AdvanceStop(stop, root, relist, now);
    }
    const bool finished = StopFinished(stop, state.shellReaped);
    if (state.toolGone && finished) _exit(0);
    const bool pending = SendPending(state, reports);
    relist = false;
    pollfd fds[4] = {{state.toolGone ? -1 : control, POLLIN, 0},
                     {childSignals, POLLIN, 0},
                     {state.toolGone ? capture.fd : -1, POLLIN, 0},
                     {pending ? reports : -1, POLLOUT, 0}};
    int timeout = stop.started && !finished ? StopTimeoutMs(stop, now) : -1;
    // Without a signalfd, ended processes are looked for now and then.
    if (childSignals < 0) timeout = SoonerTimeout(timeout, 50);
    // Should poll() itself fail, the watcher still must not spin.
    if (poll(fds, 4, timeout) < 0 && errno != EINTR) poll(nullptr, 0, 50);
    if (fds[0].revents != 0) TakeRequest(state, control);
    if (fds[1].revents != 0) {
      signalfd_siginfo sink[8];
      while (read(childSignals, sink, sizeof sink) > 0) {
      }
    }
    if (fds[2].revents != 0) Discard(capture);
  }
}

[[noreturn]] void RunWatcher(const std::string& command, int optionFd,
                             CapturePipe& pipe, int control, int reports,
                             bool ownGroup) {
  int childSignals = -1;
  PrepareWatcherSignals(&childSignals);
  // Its own name: a kill by the tool's name (killall, pkill -x) leaves the
  // watcher to stop the job.
  prctl(PR_SET_NAME, "sqlimport-stop", 0, 0, 0);
  if (ownGroup) setpgid(0, 0);
  const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  SpawnedShell shell = SpawnShell(command, optionFd, std::move(pipe));
  if (shell.error != 0) {
    Send(reports, WatcherEvent::kSpawnFailed, shell.spawnFailed ? 1 : 0,
         shell.error);
    _exit(0);
  }
  Send(reports, WatcherEvent::kStarted, shell.pid, subreaper ? 1 : 0);
  CloseAllBut({control, reports, childSignals, shell.capture.fd});
  WatchState state;
  state.shell = shell.pid;
  Watch(state, control, reports, childSignals, std::move(shell.capture));
}

}  // namespace

WatcherPipes OpenWatcherPipes() {
  WatcherPipes pipes;
  int control[2];
  int reports[2];
  if (pipe2(control, O_CLOEXEC) != 0) {
    pipes.error = errno;
    return pipes;
  }
  pipes.controlRead.fd = control[0];
  pipes.controlWrite.fd = control[1];
  // The tool never waits on a watcher that does not read.
  if (fcntl(control[1], F_SETFL, O_NONBLOCK) != 0) {
    pipes.error = errno;
    return pipes;
  }
  if (pipe2(reports, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipes.error = errno;
    return pipes;
  }
  pipes.reportsRead.fd = reports[0];
  pipes.reportsWrite.fd = reports[1];
  return pipes;
}

Watcher StartWatcher(const std::string& command, int optionFd,
                     CapturePipe& pipe, WatcherPipes pipes, bool ownGroup) {
  Watcher watcher;
  UniqueFd controlRead = std::move(pipes.controlRead);
  UniqueFd reportsWrite = std::move(pipes.reportsWrite);
  watcher.control = std::move(pipes.controlWrite);
  watcher.reports = std::move(pipes.reportsRead);
  // No handler of the tool's may run in the watcher before it has its own.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  const pid_t pid = fork();
  if (pid == 0) {
    watcher.control.Reset();
    watcher.reports.Reset();
    RunWatcher(command, optionFd, pipe, controlRead.fd, reportsWrite.fd,
               ownGroup);
  }
  const int forkError = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  // Only the watcher and the shell may hold the write end, or the capture
  // never ends.
  pipe.writer.Reset();
  if (pid < 0) {
    watcher.error = forkError;
    return watcher;
  }
  watcher.pid = pid;
  watcher.ownGroup = ownGroup;
  return watcher;
}

bool ReadWatcherReport(Watcher& watcher, int timeoutMs, WatcherReport* report,
                       bool* ended) {
  *ended = false;
  for (;;) {
    const ssize_t got = read(watcher.reports.fd, report, sizeof *report);
    if (got == static_cast<ssize_t>(sizeof *report)) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN && timeoutMs != 0) {
      pollfd fd{watcher.reports.fd, POLLIN, 0};
      const int ready = poll(&fd, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) continue;
      return false;
    }
    // The end, an error, or a part of a record: the watcher is gone.
    *ended = got >= 0 || errno != EAGAIN;
    return false;
  }
}

bool AskWatcher(Watcher& watcher, const WatcherRequest& request) {
  if (watcher.pid <= 0 || watcher.reaped || watcher.control.fd < 0) {
    return false;
  }
  for (;;) {
    const ssize_t sent = write(watcher.control.fd, &request, sizeof request);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(sizeof request);
  }
}

bool AskWatcherToStop(Watcher& watcher, const Stop& stop) {
  WatcherRequest request;
  request.ask = WatcherAsk::kStop;
  request.signal = stop.signal;
  request.jobHasInterrupt = stop.jobHasInterrupt ? 1 : 0;
  request.atNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     stop.at.time_since_epoch())
                     .count();
  const bool asked = AskWatcher(watcher, request);
  if (!watcher.reaped && watcher.pid > 0) kill(watcher.pid, SIGCONT);
  return asked;
}

void ReleaseWatcher(Watcher& watcher) {
  if (watcher.pid <= 0) return;
  if (watcher.reaped) {
    watcher.pid = 0;
    return;
  }
  AskWatcher(watcher, WatcherRequest{});
  watcher.control.Reset();
  // Its end of the reports closes as it ends; one that is stopped is left
  // to whoever adopts it, and reads the request once it goes on.
  WatcherReport report;
  bool ended = false;
  const WaitClock::time_point until =
      WaitClock::now() + std::chrono::milliseconds(kReleaseWaitMs);
  while (!ended && !watcher.stopped && WaitClock::now() < until) {
    const int slice = std::min(50, MillisecondsUntil(until, WaitClock::now()));
    if (ReadWatcherReport(watcher, slice, &report, &ended) || ended) continue;
    int status = 0;
    const pid_t pid = waitpid(watcher.pid, &status, WNOHANG | WUNTRACED);
    if (pid == watcher.pid) {
      if (WIFSTOPPED(status)) {
        watcher.stopped = true;
      } else {
        watcher.reaped = true;
        ended = true;
      }
    }
  }
  int status = 0;
  while (!watcher.reaped &&
         waitpid(watcher.pid, &status, ended ? 0 : WNOHANG) < 0 &&
         errno == EINTR) {
  }
  watcher.pid = 0;
}
