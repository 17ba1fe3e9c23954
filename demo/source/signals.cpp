#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t stopCount = 0;
int wakeRead = -1;
volatile sig_atomic_t wakeWrite = -1;
sigset_t callerIgnored;

void OnSignal(int signal) {
  const int savedErrno = errno;
  if (signal != SIGCHLD) {
    if (stopSignal == 0) stopSignal = signal;
    stopCount = stopCount + 1;
  }
  // A full pipe already says that something happened.
  const char byte = 0;
  if (wakeWrite >= 0) (void)!write(wakeWrite, &byte, 1);
  errno = savedErrno;
}

// Which signals the caller ignored, from the dispositions the tool started
// with; the C library's internal signals are refused and stay out.
void RecordCallerIgnored() {
  sigemptyset(&callerIgnored);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      sigaddset(&callerIgnored, signal);
    }
  }
}

void Catch(int signal) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // No SA_RESTART: a write blocked on a stalled reader must come back, so
  // that a stopped tool can give up on it.
  action.sa_flags = signal == SIGCHLD ? SA_NOCLDSTOP : 0;
  sigemptyset(&action.sa_mask);
  for (int stop : kStopSignals) sigaddset(&action.sa_mask, stop);
  sigaddset(&action.sa_mask, SIGCHLD);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void PrepareSignals() {
  RecordCallerIgnored();
  // A reader that goes away must not kill the tool mid-import, and a file
  // size limit must fail a write, not end the tool.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  sigset_t caught;
  sigemptyset(&caught);
  sigaddset(&caught, SIGCHLD);
  for (int signal : kStopSignals) {
    // What the caller ignored (nohup's hangup, a background job's
    // interrupt) the tool does not react to either.
    if (!sigismember(&callerIgnored, signal)) sigaddset(&caught, signal);
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&caught, signal) == 1) Catch(signal);
  }
  // The wait hears of an ended child only through SIGCHLD: a mask
  // inherited from the caller must not hold it (or a stop) back.
  sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

int OpenWakeups() {
  if (wakeRead >= 0) return 0;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  wakeRead = ends[0];
  wakeWrite = ends[1];
  return 0;
}

int StopSignal() { return stopSignal; }

int StopCount() { return stopCount; }

int WakeupDescriptor() { return wakeRead; }

void DrainWakeups() {
  if (wakeRead < 0) return;
  char sink[64];
  while (read(wakeRead, sink, sizeof sink) > 0) {
  }
}

const sigset_t& CallerIgnoredSignals() { return callerIgnored; }

void EndBySignal(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // Still here: the first process of a PID namespace ignores it.
  // cppcheck-suppress unreachableCode
  _exit(128 + signal);
}
