#include "stop.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "proc_file.h"
#include "status.h"
#include "unique_fd.h"

namespace {

using std::chrono::milliseconds;

// Called directly: the C library's wrappers are newer than some of the
// libraries the tool is built with, and a kernel without the calls says
// ENOSYS either way.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(
      syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// While a stop lasts, the job is walked again this often: a process
// re-parented to the subreaper wakes nobody.
constexpr milliseconds kStopRound{100};

// The processes that have had the step under way, by pid and start time,
// in a table twice as large as a list of children. Static: no stack to
// grow when memory is short.
constexpr size_t kSignalledSlots = 2 * kProcessCapacity;
std::array<ProcessRef, kSignalledSlots> signalled;
std::array<bool, kSignalledSlots> slotUsed;

// The slot of `process`, or of the free one where it would go; -1 when the
// table is full.
long SlotOf(const ProcessRef& process) {
  size_t slot = (static_cast<size_t>(process.pid) * 2654435761u +
                 static_cast<size_t>(process.start)) %
                kSignalledSlots;
  for (size_t probe = 0; probe < kSignalledSlots; ++probe) {
    if (!slotUsed[slot] || SameProcess(signalled[slot], process)) {
      return static_cast<long>(slot);
    }
    slot = (slot + 1) % kSignalledSlots;
  }
  return -1;
}

bool HadStep(const ProcessRef& process) {
  const long slot = SlotOf(process);
  return slot >= 0 && slotUsed[static_cast<size_t>(slot)];
}

void NoteStep(const ProcessRef& process) {
  const long slot = SlotOf(process);
  if (slot < 0) return;  // full: it may get the step once more
  slotUsed[static_cast<size_t>(slot)] = true;
  signalled[static_cast<size_t>(slot)] = process;
}

// The processes the last SIGKILL round found alive, for the report.
constexpr size_t kNamed = 8;
std::array<ProcessRef, kNamed> stuck;
size_t stuckCount = 0;
bool stuckMore = false;

// Sends `signal` to a process /proc does not show: only by its pid, and
// only once a pidfd holds it and its parent still names it, so that the pid
// was not passed on in between.
int SendToHidden(const ProcessRef& process, int signal) {
  const UniqueFd pidfd(PidfdOpen(process.pid));
  if (pidfd.fd < 0) return errno;
  if (!StillChildOf(process.parent, process.procPid)) return ESRCH;
  return PidfdSendSignal(pidfd.fd, signal) == 0 ? 0 : errno;
}

// Sends `signal` to `process` and no other: a pidfd holds on to the process
// found in the list, and its start time, read again once the pidfd is
// open, shows that the pid was not passed on in between. Where the kernel
// has no pidfds, the start time is checked just before kill(). Returns 0 or
// the errno.
int SendTo(const ProcessRef& process, int signal) {
  if (process.hidden) return SendToHidden(process, signal);
  const UniqueFd pidfd(PidfdOpen(process.pid));
  if (pidfd.fd < 0 && errno == ESRCH) return ESRCH;
  ProcessStat now;
  if (!ReadProcessStat(process.procPid, &now) || now.start != process.start) {
    return ESRCH;
  }
  const int rc = pidfd.fd >= 0 ? PidfdSendSignal(pidfd.fd, signal)
                               : kill(process.pid, signal);
  return rc == 0 ? 0 : errno;
}

// A stopped process (SIGSTOP, Ctrl-Z) keeps SIGINT and SIGTERM pending
// until SIGCONT.
int SendStep(const ProcessRef& process, int step) {
  const int error = SendTo(process, step);
  if (error == 0 && step != SIGKILL) SendTo(process, SIGCONT);
  return error;
}

// The processes that ignored SIGINT when the stop sent it: a client
// started with SIGINT ignored catches it only once it has connected, and
// one whose statement has not started yet only notes it. Each is held by
// a pidfd (-1 where the kernel has none), so that a pid passed on is never
// signalled, and is sent SIGINT again at each round once it catches it,
// until the client says its statement was killed or SIGTERM is due. One
// that never catches it (a shell keeps SIGINT ignored) gets nothing more.
struct Unheard {
  ProcessRef process;
  int pidfd = -1;
};
constexpr size_t kUnheardCapacity = 16;
std::array<Unheard, kUnheardCapacity> unheard;
size_t unheardCount = 0;
WaitClock::time_point repeatDue;

constexpr uint64_t kInterruptBit = uint64_t{1} << (SIGINT - 1);

// What /proc/PID/status says of how `process` takes SIGINT; false when it
// can't be read (the process is gone, or hidden).
bool InterruptDisposition(const ProcessRef& process, bool* ignored,
                          bool* caught) {
  if (process.hidden) return false;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/status",
                static_cast<int>(process.procPid));
  SignalDispositions dispositions;
  if (!ReadSignalDispositions(path, &dispositions)) return false;
  *ignored = (dispositions.ignored & kInterruptBit) != 0;
  *caught = (dispositions.caught & kInterruptBit) != 0;
  return true;
}

bool IgnoresInterrupt(const ProcessRef& process) {
  bool ignored = false;
  bool caught = false;
  return InterruptDisposition(process, &ignored, &caught) && ignored;
}

void Hold(const ProcessRef& process) {
  if (unheardCount == unheard.size()) return;
  const int pidfd = PidfdOpen(process.pid);
  ProcessStat now;
  // The pid may have been passed on before the pidfd held it.
  if (!ReadProcessStat(process.procPid, &now) || now.start != process.start) {
    if (pidfd >= 0) close(pidfd);
    return;
  }
  unheard[unheardCount++] = Unheard{process, pidfd};
}

void DropUnheard(size_t i) {
  if (unheard[i].pidfd >= 0) close(unheard[i].pidfd);
  unheard[i] = unheard[--unheardCount];
}

void ReleaseUnheard() {
  while (unheardCount > 0) DropUnheard(unheardCount - 1);
}

// Sends `signal` through the pidfd held, or where there is none as SendTo()
// does; 0 or the errno.
int SendHeld(const Unheard& held, int signal) {
  if (held.pidfd < 0) return SendTo(held.process, signal);
  return PidfdSendSignal(held.pidfd, signal) == 0 ? 0 : errno;
}

// SIGINT again to each held process that now catches it.
void RepeatInterrupt(WaitClock::time_point now) {
  if (unheardCount == 0 || now < repeatDue) return;
  repeatDue = now + kStopRound;
  for (size_t i = unheardCount; i-- > 0;) {
    bool ignored = false;
    bool caught = false;
    if (!InterruptDisposition(unheard[i].process, &ignored, &caught)) {
      DropUnheard(i);
      continue;
    }
    if (!caught) continue;
    const int error = SendHeld(unheard[i], SIGINT);
    if (error == ESRCH) {
      DropUnheard(i);
    } else if (error == 0) {
      SendHeld(unheard[i], SIGCONT);
    }
  }
}

WaitClock::time_point TerminateAt(const Stop& stop) {
  if (stop.inputCut) return stop.at;
  if (!stop.hurried) return stop.at + milliseconds(kStopTerminateMs);
  if (stop.cancelled) return stop.at;
  return stop.at + milliseconds(kStopHurriedTerminateMs);
}

WaitClock::time_point KillAt(const Stop& stop) {
  if (stop.inputCut) {
    return stop.at + milliseconds(kStopGraceMs - kStopTerminateMs);
  }
  if (!stop.hurried) return stop.at + milliseconds(kStopGraceMs);
  return TerminateAt(stop) + milliseconds(kStopHurriedKillMs);
}

// The step due now: SIGINT always comes first, in the stop's first round,
// except in a cut.
int DueStep(const Stop& stop, WaitClock::time_point now) {
  if (stop.step == 0) return stop.inputCut ? SIGTERM : SIGINT;
  if (now >= KillAt(stop)) return SIGKILL;
  if (now >= TerminateAt(stop)) return SIGTERM;
  return SIGINT;
}

struct Round {
  Stop* stop;
  int due;
  pid_t shell;          // in the tool's numbering; 0 once reaped
  pid_t shellProc = 0;  // the same in /proc's, once the walk met it
  bool shellLive = false;
  std::array<pid_t, 8> shellChildren{};
  size_t shellChildCount = 0;
};

// Notes a child of the live shell, for telling later whether the shell
// reaped it (and so kept its fate to itself).
void NoteShellChild(Round& round, const ProcessRef& process) {
  if (round.shellProc == 0 || process.parent != round.shellProc) return;
  if (round.shellChildCount < round.shellChildren.size()) {
    round.shellChildren[round.shellChildCount++] = process.pid;
  }
}

// Whether the job's first process still runs /bin/sh (which sets its
// name to "sh"), or has become what the shell exec'd (busybox and bash run
// a lone command that way): the client, with children of its own perhaps.
bool StillTheShell(const ProcessRef& process) {
  if (process.hidden) return false;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/comm",
                static_cast<int>(process.procPid));
  char name[32];
  return ReadWholeFile(path, name, sizeof name) > 0 &&
         std::strcmp(name, "sh\n") == 0;
}

// One process of the job, in a round: a zombie counts as left until it is
// reaped, since its children may be on their way to the subreaper.
void Visit(const ProcessRef& process, size_t children, void* context) {
  Round& round = *static_cast<Round*>(context);
  Stop& stop = *round.stop;
  stop.jobLeft = true;
  if (process.pid == round.shell && round.shell != 0) {
    round.shellProc = process.procPid;
    round.shellLive = process.state != 'Z';
  } else if (round.shellLive) {
    NoteShellChild(round, process);
  }
  if (process.state == 'Z') return;
  if (process.hidden) stop.hidden = true;
  if (round.due == SIGKILL) {
    if (stuckCount < kNamed) {
      stuck[stuckCount++] = process;
    } else {
      stuckMore = true;
    }
  }
  // The job has the terminal's SIGINT already; a second one would be the
  // client's second Ctrl-C.
  if (round.due == SIGINT && stop.jobHasInterrupt) return;
  // A shell waiting for its child passes the child's end on in its status
  // (128 + N); one that took a SIGINT itself would end by that instead,
  // and hide it. Its child gets the SIGINT; the shell, should it still be
  // there once the child is gone, in a later round.
  if (round.due == SIGINT && process.pid == round.shell && children > 0 &&
      StillTheShell(process)) {
    return;
  }
  if (round.due != SIGKILL && HadStep(process)) return;
  const bool unheardInterrupt =
      round.due == SIGINT && IgnoresInterrupt(process);
  const int error = SendStep(process, round.due);
  if (error == 0 && unheardInterrupt) Hold(process);
  if (error == 0 && round.due != SIGINT) stop.forced = true;
  // A hidden process whose parent just ended is found again below the
  // subreaper, and gets its step then.
  if (round.due != SIGKILL && error != ESRCH) NoteStep(process);
}

// Only the shell can be named; it can't be passed on before it is reaped.
void SignalShellOnly(Stop& stop, const JobRoot& root, int due) {
  stop.unlisted = true;
  stop.jobLeft = !root.shellEnded;
  if (root.shellEnded) return;
  if (due == SIGINT && stop.jobHasInterrupt) return;
  if (kill(root.shell, due) == 0 && due != SIGINT) stop.forced = true;
  if (due != SIGKILL) kill(root.shell, SIGCONT);
}

}  // namespace

void BeginStop(Stop& stop, int signal, bool shellEnded,
               WaitClock::time_point now) {
  if (stop.started) return;
  stop.started = true;
  stop.signal = signal;
  stop.duringRun = !shellEnded;
  stop.at = now;
  stop.nextRound = now;
}

void BeginCut(Stop& stop, bool shellEnded, WaitClock::time_point now) {
  if (stop.started) return;
  BeginStop(stop, SIGTERM, shellEnded, now);
  stop.inputCut = true;
}

void AdvanceStop(Stop& stop, const JobRoot& root, bool relist,
                 WaitClock::time_point now) {
  if (!stop.started || stop.gaveUp) return;
  const int due = DueStep(stop, now);
  const bool newStep = due != stop.step;
  if (!newStep && !relist && now < stop.nextRound) return;
  if (newStep) {
    stop.step = due;
    slotUsed.fill(false);
    ReleaseUnheard();
    repeatDue = now + kStopRound;
    if (due == SIGKILL) stop.killedAt = now;
  }
  stop.nextRound = now + kStopRound;
  stop.jobLeft = false;
  stuckCount = 0;
  stuckMore = false;
  Round round{&stop, due, root.shellEnded ? 0 : root.shell};
  const bool complete =
      root.found && WalkJob(root.below, ProcLevel(), Visit, &round);
  // What the shell ran, as long as the shell was seen alive: once it has
  // ended, its children belong to the subreaper.
  if (round.shellLive) {
    stop.shellChildren = round.shellChildren;
    stop.shellChildCount = round.shellChildCount;
  }
  if (due == SIGINT && !stop.cancelled) {
    RepeatInterrupt(now);
  } else {
    ReleaseUnheard();
  }
  if (!root.found || (!complete && !stop.jobLeft)) {
    SignalShellOnly(stop, root, due);
  } else if (!complete) {
    stop.incomplete = true;
  }
  if (stop.jobLeft && due == SIGKILL &&
      now >= stop.killedAt + milliseconds(kStopGiveUpMs)) {
    stop.gaveUp = true;
  }
}

int StopTimeoutMs(const Stop& stop, WaitClock::time_point now) {
  if (!stop.started || stop.gaveUp) return -1;
  WaitClock::time_point due = stop.nextRound;
  if (stop.step == SIGINT) {
    due = std::min(due, TerminateAt(stop));
  } else if (stop.step == SIGTERM) {
    due = std::min(due, KillAt(stop));
  }
  return MillisecondsUntil(due, now);
}

void NoteReaped(Stop& stop, pid_t pid, int status, bool shell) {
  if (!stop.started) return;
  const bool interrupted = WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
  if (WIFSIGNALED(status) && !interrupted) stop.foreignEnd = true;
  if (shell) {
    stop.shellInterrupted = interrupted;
    return;
  }
  for (size_t i = 0; i < stop.shellChildCount; ++i) {
    if (stop.shellChildren[i] == pid) {
      stop.shellChildren[i] = stop.shellChildren[--stop.shellChildCount];
      return;
    }
  }
}

bool StopFinished(const Stop& stop, bool shellEnded) {
  return stop.started && (stop.gaveUp || (shellEnded && !stop.jobLeft));
}

namespace {

enum OutcomeBit : int {
  kForced = 1 << 0,
  kUnlisted = 1 << 1,
  kIncomplete = 1 << 2,
  kHidden = 1 << 3,
  kGaveUp = 1 << 4,
  kForeignEnd = 1 << 5,
  kFateUnknown = 1 << 6,
};

}  // namespace

int StopOutcome(const Stop& stop) {
  // A shell that ended by SIGINT with children it had reaped itself: their
  // end never reached the watcher.
  const bool fateUnknown = stop.shellInterrupted && stop.shellChildCount > 0;
  return (stop.forced ? kForced : 0) | (stop.unlisted ? kUnlisted : 0) |
         (stop.incomplete ? kIncomplete : 0) | (stop.hidden ? kHidden : 0) |
         (stop.gaveUp ? kGaveUp : 0) | (stop.foreignEnd ? kForeignEnd : 0) |
         (fateUnknown ? kFateUnknown : 0);
}

void TakeStopOutcome(Stop& stop, int outcome) {
  stop.forced = (outcome & kForced) != 0;
  stop.unlisted = (outcome & kUnlisted) != 0;
  stop.incomplete = (outcome & kIncomplete) != 0;
  stop.hidden = (outcome & kHidden) != 0;
  stop.gaveUp = (outcome & kGaveUp) != 0;
  stop.foreignEnd = (outcome & kForeignEnd) != 0;
  stop.fateUnknown = (outcome & kFateUnknown) != 0;
  stop.done = true;
}

namespace {

void NoteLeftover(const ProcessRef& process, size_t /*children*/,
                  void* /*context*/) {
  if (process.state == 'Z') return;
  if (stuckCount < kNamed) {
    stuck[stuckCount++] = process;
  } else {
    stuckMore = true;
  }
}

}  // namespace

void NameLeftovers(const JobRoot& root) {
  stuckCount = 0;
  stuckMore = false;
  if (root.found) WalkJob(root.below, ProcLevel(), NoteLeftover, nullptr);
}

bool MayStillLand(const Stop& stop, bool shellEnded, int shellStatus) {
  if (stop.forced || stop.terminalOther || stop.cancelFailed) return true;
  if (stop.foreignEnd) return true;
  // How the client ended is lost, unless it said its statement was killed.
  if (stop.fateUnknown && !stop.cancelled) return true;
  return shellEnded && EndedByOtherThanInterrupt(shellStatus);
}

bool EndedByOtherThanInterrupt(int shellStatus) {
  int signal = 0;
  if (WIFSIGNALED(shellStatus)) signal = WTERMSIG(shellStatus);
  // A shell reports a child ended by signal N as 128 + N.
  if (WIFEXITED(shellStatus) && WEXITSTATUS(shellStatus) > 128 &&
      WEXITSTATUS(shellStatus) - 128 <= SIGRTMAX) {
    signal = WEXITSTATUS(shellStatus) - 128;
  }
  return signal != 0 && signal != SIGINT;
}

namespace {

// "123 (mysql): operation not permitted", for a process SIGKILL did not end.
std::string Unstoppable(const ProcessRef& process) {
  char name[64] = "";
  if (!process.hidden) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/comm",
                  static_cast<int>(process.procPid));
    if (ReadWholeFile(path, name, sizeof name) <= 0) name[0] = '\0';
    name[std::strcspn(name, "\n")] = '\0';
  }
  const int error = SendTo(process, SIGKILL);
  std::string why = error == EPERM         ? "operation not permitted"
                    : process.state == 'D' ? "in uninterruptible sleep"
                                           : "still running";
  return std::to_string(process.pid) + " (" + (name[0] ? name : "?") +
         "): " + why;
}

std::string Unreached(const Stop& stop) {
  std::string why;
  if (stop.unlisted) {
    why = "the job's processes could not be listed";
  } else if (stop.incomplete || stop.hidden) {
    why = "some process's children could not be listed";
  }
  if (!why.empty() && stop.orphansElsewhere) why += ", and ";
  if (stop.orphansElsewhere) why += "the job has no subreaper";
  return why;
}

}  // namespace

std::string StopMessage(const Stop& stop, bool shellEnded, int shellStatus) {
  std::string message = "signal: " + SignalDescription(stop.signal);
  if (MayStillLand(stop, shellEnded, shellStatus)) {
    message += "\n";
    message += kMayStillLand;
  }
  if (stop.gaveUp) {
    message += "\nthe stop could not end every process of the job: ";
    if (stuckCount == 0) message += "the processes could not be named";
    for (size_t i = 0; i < stuckCount; ++i) {
      message += (i > 0 ? ", " : "") + Unstoppable(stuck[i]);
    }
    if (stuckMore) message += ", and more";
  }
  const std::string unreached = Unreached(stop);
  if (!unreached.empty()) {
    message += "\nthe stop may not have reached every process of the job: ";
    message += unreached;
  }
  return message;
}
