#include "runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "capture.h"
#include "command.h"
#include "output.h"

namespace {

struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int value) : fd(value) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

struct SpawnFileActions {
  posix_spawn_file_actions_t value;
  SpawnFileActions() { posix_spawn_file_actions_init(&value); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

ExecResult Failure(std::string message) {
  return ExecResult{std::string(), std::move(message)};
}

std::string SpawnError(int code) {
  return std::string("fork/exec /bin/sh: ") + std::strerror(code);
}

// A private, unlinked file holding `text`; the client reopens it through
// /dev/fd/3. The client ignores world-writable option files, and a new memfd
// is mode 0777, so it is narrowed first.
int MakeOptionFile(const std::string& text) {
  UniqueFd file(memfd_create("sqlimport-options", MFD_CLOEXEC));
  if (file.fd < 0 || fchmod(file.fd, S_IRUSR) != 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  const int fd = file.fd;
  file.fd = -1;
  return fd;
}

// Child's descriptors: 0 from /dev/null, 1 and 2 into the pipe, 3 the option
// file when there is one, nothing else.
int SetUpDescriptors(SpawnFileActions& actions, int input, int output,
                     int optionFile) {
  posix_spawn_file_actions_t* fa = &actions.value;
  int rc = posix_spawn_file_actions_adddup2(fa, input, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, output, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, output, 2);
  if (rc == 0 && optionFile >= 0) {
    rc = posix_spawn_file_actions_adddup2(fa, optionFile, 3);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_addclosefrom_np(fa, optionFile >= 0 ? 4 : 3);
  }
  return rc;
}

// Exec resets caught signals but keeps ignored ones and the mask, so both
// are set back explicitly (the tool itself ignores SIGPIPE). sigfillset()
// leaves out the C library's internal signals, which posix_spawn() then sets
// to ignored in the child for good; every bit is set here instead.
int SetUpSignals(SpawnAttributes& attributes) {
  sigset_t none, all;
  sigemptyset(&none);
  std::memset(&all, 0xff, sizeof all);
  int rc = posix_spawnattr_setsigmask(&attributes.value, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes.value, &all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return rc;
}

// The error for how the shell ended; when it can't be waited for, that is
// not taken for success.
std::optional<std::string> WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string(std::strerror(errno));
  }
  return StatusMessage(status);
}

}  // namespace

std::string SignalDescription(int signal) {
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
  if (signal > 0 && signal < kCount) return kNames[signal];
  return "signal " + std::to_string(signal);
}

std::optional<std::string> StatusMessage(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    const int code = WEXITSTATUS(waitStatus);
    if (code == 0) return std::nullopt;
    return "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(waitStatus)) {
    std::string message = "signal: " + SignalDescription(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) message += " (core dumped)";
    return message;
  }
  return "wait status " + std::to_string(waitStatus);
}

ExecResult RunShell(const std::string& command, const std::string& optionFile) {
  if (command.size() >= kMaxArgumentBytes) return Failure(SpawnError(E2BIG));

  UniqueFd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (input.fd < 0) return Failure(std::strerror(errno));
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return Failure(std::strerror(errno));
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  UniqueFd options;
  if (!optionFile.empty()) {
    options.fd = MakeOptionFile(optionFile);
    if (options.fd < 0) return Failure(std::strerror(errno));
  }

  SpawnFileActions actions;
  SpawnAttributes attributes;
  int rc = SetUpDescriptors(actions, input.fd, writer.fd, options.fd);
  if (rc == 0) rc = SetUpSignals(attributes);
  if (rc != 0) return Failure(std::strerror(rc));

  char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = 0;
  rc = posix_spawn(&pid, "/bin/sh", &actions.value, &attributes.value, argv,
                   environ);
  // Only the child may hold the write end, or the read below never ends.
  writer.Reset();
  input.Reset();
  options.Reset();
  if (rc != 0) return Failure(SpawnError(rc));

  ExecResult result;
  result.out = ReadCapture(reader.fd);
  result.err = WaitForChild(pid);
  return result;
}

ExecResult Exec_Shell(const ParaMap& paraMap) {
  const ImportCommand command = ComposeCommand(paraMap);
  WriteLine(command.text);
  ExecResult result = command.err ? Failure(*command.err)
                                  : RunShell(command.text, command.optionFile);
  if (result.err) {
    WriteLine(result.out);
    WriteLine(*result.err);
  }
  return result;
}
