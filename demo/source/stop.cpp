#include "stop.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "proc_file.h"
#include "signals.h"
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

// While a stop lasts, the job is listed again this often: a process
// re-parented to the tool sends it no SIGCHLD.
constexpr milliseconds kStopRound{100};

// The job as the last round listed it, and the processes that have had the
// step under way. Static: no stack to grow when memory is short.
ProcessList job;
ProcessList signalled;

// Sends `signal` to `process` and no other: a pidfd holds on to the process
// found in the list, and its start time, read again once the pidfd is
// open, shows that the pid was not passed on in between. Where the kernel
// has no pidfds, the start time is checked just before kill(). Returns 0 or
// the errno.
int SendTo(const ProcessRef& process, int signal) {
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
void SendStep(const ProcessRef& process, int step) {
  if (SendTo(process, step) == 0 && step != SIGKILL) SendTo(process, SIGCONT);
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

int DueStep(const Stop& stop, WaitClock::time_point now) {
  if (StopHurried() || now >= stop.at + milliseconds(kStopGraceMs)) {
    return SIGKILL;
  }
  if (now >= stop.at + milliseconds(kStopTerminateMs)) return SIGTERM;
  return SIGINT;
}

// Lists the job; false when the tool's own children can't be listed.
bool ListTheJob(Stop& stop, const ProcessList& earlier) {
  ListJob(earlier, ProcLevel(), job);
  if (!job.complete) stop.incomplete = true;
  return job.complete || job.count > 0;
}

}  // namespace

void BeginStopIfSignalled(Stop& stop, bool shellEnded,
                          WaitClock::time_point now) {
  if (stop.started || StopSignal() == 0) return;
  stop.started = true;
  stop.duringRun = !shellEnded;
  stop.at = now;
  stop.nextRound = now;
  stop.orphansElsewhere = !OrphansComeToTheTool();
}

void AdvanceStop(Stop& stop, const ProcessList& earlier, pid_t shell,
                 bool shellEnded, bool relist, WaitClock::time_point now) {
  if (!stop.started || stop.gaveUp) return;
  const int due = DueStep(stop, now);
  const bool newStep = due != stop.step;
  if (!newStep && !relist && now < stop.nextRound) return;
  if (newStep) {
    stop.step = due;
    signalled.count = 0;
    if (due == SIGKILL) stop.killedAt = now;
  }
  stop.nextRound = now + kStopRound;
  if (!ListTheJob(stop, earlier)) {
    // Only the shell can be named; it can't be passed on before it is
    // reaped.
    stop.unlisted = true;
    job.count = 0;
    if (!shellEnded) kill(shell, due);
    if (!shellEnded && due != SIGKILL) kill(shell, SIGCONT);
    stop.jobLeft = !shellEnded;
  } else {
    stop.jobLeft = false;
    for (size_t i = 0; i < job.count; ++i) {
      const ProcessRef& process = job.at[i];
      if (process.state == 'Z') continue;
      stop.jobLeft = true;
      // The job has the terminal's SIGINT already; a second one would be
      // the client's second Ctrl-C.
      if (due == SIGINT && StopFromTerminal()) continue;
      if (due != SIGKILL && Contains(signalled, process)) continue;
      SendStep(process, due);
      if (due != SIGKILL && signalled.count < signalled.at.size()) {
        signalled.at[signalled.count++] = process;
      }
    }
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
    due = std::min(due, stop.at + milliseconds(kStopTerminateMs));
  } else if (stop.step == SIGTERM) {
    due = std::min(due, stop.at + milliseconds(kStopGraceMs));
  }
  return MillisecondsUntil(due, now);
}

namespace {

// "123 (mysql): operation not permitted", for a process SIGKILL did not end.
std::string Unstoppable(const ProcessRef& process) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/comm",
                static_cast<int>(process.procPid));
  char name[64];
  if (ReadWholeFile(path, name, sizeof name) <= 0) name[0] = '\0';
  name[std::strcspn(name, "\n")] = '\0';
  const int error = SendTo(process, SIGKILL);
  std::string why = error == EPERM         ? "operation not permitted"
                    : process.state == 'D' ? "in uninterruptible sleep"
                                           : "still running";
  return std::to_string(process.pid) + " (" + name + "): " + why;
}

}  // namespace

std::string StopMessage(const Stop& stop) {
  std::string message = "signal: " + SignalDescription(StopSignal());
  if (stop.gaveUp) {
    message += "\nthe stop could not end every process of the job: ";
    size_t named = 0;
    for (size_t i = 0; i < job.count && named < 8; ++i) {
      if (job.at[i].state == 'Z') continue;
      message += (named++ > 0 ? ", " : "") + Unstoppable(job.at[i]);
    }
  }
  if (!stop.unlisted && !stop.incomplete && !stop.orphansElsewhere) {
    return message;
  }
  message += "\nthe stop may not have reached every process of the job: ";
  if (stop.unlisted) {
    message += "the tool's children could not be listed";
  } else if (stop.incomplete) {
    message += "some process's children could not be listed";
  }
  if ((stop.unlisted || stop.incomplete) && stop.orphansElsewhere) {
    message += ", and ";
  }
  if (stop.orphansElsewhere) message += "the tool is not a child subreaper";
  return message;
}
