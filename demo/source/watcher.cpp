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

// Closes every descriptor but those in `keep` (sorted): the caller's
// descriptors are the shell's now, and a caller waiting for the end of its
// pipe to the tool must not wait for the watcher too.
void CloseAllBut(std::array<int, 4> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 0;
  for (const int fd : keep) {
    if (fd < 0) continue;
    const auto upTo = static_cast<unsigned>(fd);
    if (upTo > first) syscall(SYS_close_range, first, upTo - 1, 0);
    first = upTo + 1;
  }
  syscall(SYS_close_range, first, ~0u, 0);
}

struct WatchState {
  pid_t shell = 0;
  bool shellReaped = false;
  bool shellReported = false;
  int shellStatus = 0;
  bool toolGone = false;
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
    if (pid == state.shell) {
      state.shellReaped = true;
      state.shellStatus = status;
    } else if (!state.toolGone) {
      // Only a wake-up for the tool: it walks the job again anyway.
      Send(reports, WatcherEvent::kReaped, pid, status);
    }
  }
  if (state.shellReaped && !state.shellReported && !state.toolGone) {
    state.shellReported =
        Send(reports, WatcherEvent::kReaped, state.shell, state.shellStatus);
  }
  return reaped;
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

[[noreturn]] void Watch(WatchState& state, int control, int reports,
                        int childSignals, UniqueFd capture) {
  bool relist = true;
  for (;;) {
    if (ReapAndReport(state, reports)) relist = true;
    const WaitClock::time_point now = WaitClock::now();
    if (state.toolGone) {
      JobRoot root;
      root.shell = state.shell;
      root.shellEnded = state.shellReaped;
      AdvanceStop(state.stop, root, relist, now);
      if (!state.stop.jobLeft || state.stop.gaveUp) _exit(0);
    }
    relist = false;
    pollfd fds[4] = {{state.toolGone ? -1 : control, POLLIN, 0},
                     {childSignals, POLLIN, 0},
                     {state.toolGone ? capture.fd : -1, POLLIN, 0},
                     {-1, POLLOUT, 0}};
    if (state.shellReaped && !state.shellReported && !state.toolGone) {
      fds[3].fd = reports;
    }
    int timeout = state.toolGone ? StopTimeoutMs(state.stop, now) : -1;
    // Without a signalfd, ended processes are looked for now and then.
    if (childSignals < 0) timeout = SoonerTimeout(timeout, 50);
    // Should poll() itself fail, the watcher still must not spin.
    if (poll(fds, 4, timeout) < 0 && errno != EINTR) poll(nullptr, 0, 50);
    if (fds[0].revents != 0) {
      char word = 0;
      const ssize_t got = read(control, &word, 1);
      if (got > 0) _exit(0);  // released
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        state.toolGone = true;
        BeginStop(state.stop, SIGKILL, state.shellReaped, WaitClock::now());
      }
    }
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

void ReleaseWatcher(Watcher& watcher) {
  if (watcher.pid <= 0) return;
  const char word = 'q';
  (void)!write(watcher.control.fd, &word, 1);
  watcher.control.Reset();
  // Its end of the reports closes as it ends.
  WatcherReport report;
  bool ended = false;
  const WaitClock::time_point until =
      WaitClock::now() + std::chrono::milliseconds(kReleaseWaitMs);
  while (!ended && WaitClock::now() < until) {
    ReadWatcherReport(watcher, MillisecondsUntil(until, WaitClock::now()),
                      &report, &ended);
  }
  int status = 0;
  while (waitpid(watcher.pid, &status, ended ? 0 : WNOHANG) < 0 &&
         errno == EINTR) {
  }
  watcher.pid = 0;
}
