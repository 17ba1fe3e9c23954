#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "proc_file.h"

namespace {

// The kernel's first real-time signal; the C library keeps those below its
// SIGRTMIN for itself.
constexpr int kKernelRealTimeMin = 32;

volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t stopFromTerminal = 0;
volatile sig_atomic_t stopHurried = 0;
int wakeRead = -1;
volatile sig_atomic_t wakeWrite = -1;
sigset_t callerIgnored;
sigset_t toolIgnored;
// The first step of PrepareSignals() that failed, worded for the report:
// the step, its object and the error.
char prepareError[80] = "";

// A stop signal: the first starts the stop; the same signal again is the
// same stop, whoever sends it and however late (plain `timeout` signals the
// tool and then its group, two supervisors may both send TERM); any other
// hurries it.
void OnStopSignal(int signal, const siginfo_t* info) {
  if (stopSignal == 0) {
    // A terminal sends its keys' signals and its hangup to the whole
    // foreground group. The kernel sends others too (SIGXCPU, a timer's),
    // to the tool alone: those are plain stop signals.
    if (info->si_code == SI_KERNEL) {
      if (signal == SIGINT) stopFromTerminal = kTerminalInterrupt;
      if (signal == SIGQUIT || signal == SIGHUP) {
        stopFromTerminal = kTerminalOther;
      }
    }
    stopSignal = signal;
    return;
  }
  if (signal != stopSignal) stopHurried = 1;
}

void OnSignal(int signal, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  if (signal != SIGCHLD) OnStopSignal(signal, info);
  // A full pipe already says that something happened.
  const char byte = 0;
  if (wakeWrite >= 0) (void)!write(wakeWrite, &byte, 1);
  errno = savedErrno;
}

// Which signals the caller ignored, from the dispositions the tool started
// with. The kernel lists them in one read of /proc/self/status; asking
// sigaction() takes a system call per signal, some 64 at every start, so
// that is left for where /proc can't be read. Either way the C library's
// internal signals stay out: sigaction() and sigaddset() refuse them.
void RecordCallerIgnored() {
  sigemptyset(&callerIgnored);
  SignalDispositions self;
  if (ReadSignalDispositions("/proc/self/status", &self)) {
    for (int signal = 1; signal < NSIG && signal <= 64; ++signal) {
      if (((self.ignored >> (signal - 1)) & 1) != 0) {
        sigaddset(&callerIgnored, signal);
      }
    }
    return;
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      sigaddset(&callerIgnored, signal);
    }
  }
}

// Whether the default action of `signal` ends the process. Those that
// don't (they are ignored, stop or continue) keep their meaning.
bool EndsByDefault(int signal) {
  switch (signal) {
    case SIGCHLD:
    case SIGWINCH:
    case SIGURG:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

// Raised by a fault of the tool itself, or by its abort(): a handler that
// returned would run the faulting instruction again, and the sanitizer
// builds report through these.
bool MeansAFaultOfTheTool(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsStopSignal(int signal) {
  if (signal >= kKernelRealTimeMin && signal < SIGRTMIN) return false;
  if (signal == SIGKILL || signal == SIGPIPE || signal == SIGXFSZ) {
    return false;
  }
  return EndsByDefault(signal) && !MeansAFaultOfTheTool(signal);
}

namespace {

// Returns 0 or the errno of sigaction(). EINVAL, for a signal the kernel
// lets anyone catch, means that a runtime the tool runs under keeps the
// signal for itself (valgrind keeps the last real-time one): it is left to
// that runtime.
int Catch(int signal, const sigset_t& caught) {
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  // No SA_RESTART: a write blocked on a stalled reader must come back, so
  // that a stopped tool can give up on it. SIGCHLD comes for a child that
  // stopped too: the job's watcher stopped is the tool's to know.
  action.sa_flags = SA_SIGINFO;
  // One handler at a time.
  action.sa_mask = caught;
  return sigaction(signal, &action, nullptr) == 0 ? 0 : errno;
}

int Ignore(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0 ? 0 : errno;
}

void NoteError(int error, const char* step, int signal = 0) {
  if (error == 0 || prepareError[0] != '\0') return;
  if (signal != 0) {
    std::snprintf(prepareError, sizeof prepareError, "%s %d: %s", step, signal,
                  std::strerror(error));
  } else {
    std::snprintf(prepareError, sizeof prepareError, "%s: %s", step,
                  std::strerror(error));
  }
}

}  // namespace

void PrepareSignals() {
  RecordCallerIgnored();
  // A reader that goes away must not kill the tool mid-import, and a file
  // size limit must fail a write, not end the tool.
  sigemptyset(&toolIgnored);
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    sigaddset(&toolIgnored, signal);
    NoteError(Ignore(signal), "cannot ignore signal", signal);
  }
  sigset_t caught;
  sigemptyset(&caught);
  sigaddset(&caught, SIGCHLD);
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    // What the caller ignored (nohup's hangup, a background job's
    // interrupt) the tool does not react to either.
    if (IsStopSignal(signal) && sigismember(&callerIgnored, signal) == 0) {
      sigaddset(&caught, signal);
    }
  }
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    if (sigismember(&caught, signal) != 1) continue;
    const int error = Catch(signal, caught);
    if (error == EINVAL) {
      sigdelset(&caught, signal);
      continue;
    }
    NoteError(error, "cannot catch signal", signal);
  }
  // The wait hears of an ended child only through SIGCHLD: a mask
  // inherited from the caller must not hold it (or a stop) back.
  if (sigprocmask(SIG_UNBLOCK, &caught, nullptr) != 0) {
    NoteError(errno, "cannot unblock the signals the tool catches");
  }
}

const char* SignalSetupError() {
  return prepareError[0] != '\0' ? prepareError : nullptr;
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

bool StopHurried() { return stopHurried != 0; }

int StopFromTerminal() { return stopFromTerminal; }

int WakeupDescriptor() { return wakeRead; }

void DrainWakeups() {
  if (wakeRead < 0) return;
  char sink[64];
  while (read(wakeRead, sink, sizeof sink) > 0) {
  }
}

const sigset_t& CallerIgnoredSignals() { return callerIgnored; }

const sigset_t& ToolIgnoredSignals() { return toolIgnored; }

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
