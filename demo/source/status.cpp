/*
 * Turns a raw wait status into the error text of a run: an exit code or an unrecognised status is
 * given as a number, a death by signal in words from a fixed table.
 */
#include "status.h"

#include <sys/wait.h>

std::string SignalDescription(int signal) {
  // Indexed by signal number in Linux's common numbering, so the order matters: entry 9 is
  // "killed", 15 "terminated". Inserting or dropping a line would misname every signal after it.
  static const char* const kNames[] = {nullptr,
                                       "hangup",
                                       "interrupt",
                                       "quit",
                                       "illegal instruction",
                                       "trace/breakpoint trap",
                                       "aborted",
                                       "bus error",
                                       "floating point exception",
                                       "killed",
                                       "user defined signal 1",
                                       "segmentation fault",
                                       "user defined signal 2",
                                       "broken pipe",
                                       "alarm clock",
                                       "terminated",
                                       "stack fault",
                                       "child exited",
                                       "continued",
                                       "stopped (signal)",
                                       "stopped",
                                       "stopped (tty input)",
                                       "stopped (tty output)",
                                       "urgent I/O condition",
                                       "CPU time limit exceeded",
                                       "file size limit exceeded",
                                       "virtual timer expired",
                                       "profiling timer expired",
                                       "window changed",
                                       "I/O possible",
                                       "power failure",
                                       "bad system call"};
  constexpr int kCount = sizeof kNames / sizeof kNames[0];
  // Zero is kept out because its entry is null, which a std::string can't be built from. Numbers
  // past the table's last, 31, get the numeric form: 34 gives "signal 34".
  if (signal > 0 && signal < kCount) return kNames[signal];
  return "signal " + std::to_string(signal);
}

std::optional<std::string> StatusMessage(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    const int code = WEXITSTATUS(waitStatus);
    if (code == 0) return std::nullopt;
    // Status 256 holds code 1 and gives "exit status 1".
    return "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(waitStatus)) {
    std::string message = "signal: " + SignalDescription(WTERMSIG(waitStatus));
    // The core flag has meaning only for a death by signal: status 139 is signal 11 plus the flag
    // 128, giving "signal: segmentation fault (core dumped)".
    if (WCOREDUMP(waitStatus)) message += " (core dumped)";
    return message;
  }
  // Reached for a stopped child, for example, so that a status which is no exit still counts as an
  // error.
  return "wait status " + std::to_string(waitStatus);
}
