#include "watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "close_descriptors.h"
#include "shell.h"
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

struct WatchState {
  pid_t shell = 0;
  bool noneLeft = false;  // the watcher has no child left
  bool shellReaped = false;
  bool shellReported = false;
  int shellStatus = 0;
  bool toolGone = false;
  bool doneReported = false;
  Stop stop;
  UniqueFd scriptWriter;  // the watcher's copy (watcher.h, ScriptPipe)
};

// Reaps whatever of the job has ended and tells the tool; true when
// something was reaped.
bool ReapAndReport(WatchState& state, int reports) {
  bool reaped = false;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    state.noneLeft = pid < 0 && errno == ECHILD;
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
// one in the middle of its cancel. What the client says of its cancel is
// still heard.
void Discard(UniqueFd& capture, Stop& stop) {
  static char sink[16384];
  const ssize_t got = read(capture.fd, sink, sizeof sink);
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
    capture.Reset();
    return;
  }
  if (got > 0 &&
      std::string_view(sink, static_cast<size_t>(got)).find(kQueryKilled) !=
          std::string_view::npos) {
    stop.cancelled = true;
  }
}

// Acts on one request of the tool's.
void ApplyRequest(WatchState& state, const WatcherRequest& request) {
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
    case WatcherAsk::kInputDone:
      state.scriptWriter.Reset();
      break;
    case WatcherAsk::kInputCut:
      BeginCut(state.stop, state.shellReaped, WaitClock::now());
      break;
  }
}

// The tool gone without a word: the job is stopped as it would have been.
void NoteToolGone(WatchState& state) {
  state.toolGone = true;
  BeginStop(state.stop, SIGKILL, state.shellReaped, WaitClock::now());
}

// Takes one request of the tool's; the end of the pipe means the tool is
// gone.
void TakeRequest(WatchState& state, int control) {
  WatcherRequest request;
  const ssize_t got = read(control, &request, sizeof request);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got != static_cast<ssize_t>(sizeof request)) {
    NoteToolGone(state);
    return;
  }
  ApplyRequest(state, request);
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
    // The tool has all it waits for and nothing of the job is left that
    // the watcher could reach: it ends without waiting to be released, so
    // that the release costs the tool no wait at the end of a short run.
    if (!pending && state.noneLeft && state.shellReported &&
        (!stop.started || state.doneReported)) {
      _exit(0);
    }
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
    if (fds[2].revents != 0) Discard(capture, state.stop);
  }
}

// The signals the watcher blocks: every one that would end it (a
// terminal's keys, a group's TERM and a hangup reach the tool, which stops
// the job), and SIGCHLD, which comes through a signalfd. Blocked, not
// ignored: one mask for the dozens of calls that ignoring takes, and the
// tool's handlers, still installed in the watcher, never run there. Ctrl-Z
// still stops the watcher with its group. Made before the fork.
sigset_t WatcherMask() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    if (IsStopSignal(signal)) sigaddset(&mask, signal);
  }
  return mask;
}

// SIGCHLD through a signalfd (-1 if none can be had), then the mask.
int PrepareWatcherSignals(const sigset_t& mask) {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  const int fd = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  return fd;
}

// What the forked watcher starts from, all made before the fork.
struct WatcherStart {
  const ShellStart* shell;
  int capture;
  int control;
  int reports;
  int scriptWriter;
  bool ownGroup;
  sigset_t mask;
};

// The forked watcher: starts the shell, says so, and watches the job.
[[noreturn]] void RunWatcher(const WatcherStart& start) {
  const int childSignals = PrepareWatcherSignals(start.mask);
  // Its own name: a kill by the tool's name (killall, pkill -x) leaves the
  // watcher to stop the job.
  prctl(PR_SET_NAME, kWatcherName, 0, 0, 0);
  if (start.ownGroup) setpgid(0, 0);
  const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  const SpawnedShell shell = SpawnShell(*start.shell);
  if (shell.error != 0) {
    Send(start.reports, WatcherEvent::kSpawnFailed, shell.spawnFailed ? 1 : 0,
         shell.error);
    _exit(0);
  }
  Send(start.reports, WatcherEvent::kStarted, shell.pid, subreaper ? 1 : 0);
  // The caller's descriptors are the shell's now, and a caller waiting for
  // the end of its pipe to the tool must not wait for the watcher too.
  CloseAllBut({start.control, start.reports, childSignals, start.capture,
               start.scriptWriter});
  WatchState state;
  state.shell = shell.pid;
  state.scriptWriter.fd = start.scriptWriter;
  Watch(state, start.control, start.reports, childSignals,
        UniqueFd(start.capture));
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
                     CapturePipe& pipe, WatcherPipes pipes, bool ownGroup,
                     ScriptPipe script) {
  Watcher watcher;
  const UniqueFd controlRead = std::move(pipes.controlRead);
  const UniqueFd reportsWrite = std::move(pipes.reportsWrite);
  watcher.control = std::move(pipes.controlWrite);
  watcher.reports = std::move(pipes.reportsRead);
  // The shell's start is made ready here, so that the watcher only spawns.
  ShellStart shell;
  PrepareShellStart(shell, command, optionFd, pipe.writer.fd, script.reader);
  const WatcherStart start{&shell,          pipe.reader.fd, controlRead.fd,
                           reportsWrite.fd, script.writer,  ownGroup,
                           WatcherMask()};
  // No handler of the tool's may run in the watcher before it has its mask.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  const pid_t pid = fork();
  if (pid == 0) {
    watcher.control.Reset();
    watcher.reports.Reset();
    RunWatcher(start);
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
