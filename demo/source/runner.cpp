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

#include "command.h"
#include "output.h"
#include "stop.h"
#include "unique_fd.h"
#include "wait.h"

namespace {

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

// Child's descriptors: the tool's own standard input and every descriptor
// the caller passed, as they are; 1 and 2 into the capture pipe; the option
// file, when there is one, on its own number. Everything the tool opened for
// itself is close-on-exec.
int SetUpDescriptors(SpawnFileActions& actions, int output, int optionFile) {
  posix_spawn_file_actions_t* fa = &actions.value;
  int rc = posix_spawn_file_actions_adddup2(fa, output, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, output, 2);
  // A dup onto its own number clears close-on-exec.
  if (rc == 0 && optionFile >= 0) {
    rc = posix_spawn_file_actions_adddup2(fa, optionFile, optionFile);
  }
  return rc;
}

// The child starts with the dispositions the caller gave the tool: what the
// caller ignored stays ignored, everything else (what the tool ignores or
// catches for itself included) is set to its default, and the mask is
// empty. sigfillset() leaves out the C library's internal signals, which
// posix_spawn() would then set to ignored in the child for good; every bit
// is set here instead.
int SetUpSignals(SpawnAttributes& attributes) {
  sigset_t none, defaults;
  sigemptyset(&none);
  std::memset(&defaults, 0xff, sizeof defaults);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&CallerIgnoredSignals(), signal) == 1) {
      sigdelset(&defaults, signal);
    }
  }
  int rc = posix_spawnattr_setsigmask(&attributes.value, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes.value, &defaults);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return rc;
}

// A client asked for a password with no terminal to ask on reads the
// answer from its standard input, which is the script.
bool HasTerminal() {
  UniqueFd tty(open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  return tty.fd >= 0;
}

// Runs `command`, handing it the option file when it names one.
ExecResult Start(const ImportCommand& command, const std::string& path,
                 const OptionFile& optionFile) {
  if (command.err) return Failure(*command.err);
  const bool withOptions = !command.optionFile.empty();
  const int optionFd = optionFile.file.fd;
  if (IsToolPlumbing(path, withOptions ? optionFd : -1)) {
    return Failure(
        "refused: the script path names the tool's own output or option "
        "file");
  }
  if (!withOptions) return RunShell(command.text, -1, path);
  if (optionFile.error != 0) return Failure(std::strerror(optionFile.error));
  if (const int error = WriteOptionFile(optionFd, command.optionFile)) {
    return Failure(std::strerror(error));
  }
  return RunShell(command.text, optionFd, path);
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

OptionFile CreateOptionFile() {
  OptionFile optionFile;
  // The client ignores world-writable option files, and a new memfd is
  // mode 0777.
  optionFile.file.fd = memfd_create("sqlimport-options", MFD_CLOEXEC);
  if (optionFile.file.fd < 0 || fchmod(optionFile.file.fd, S_IRUSR) != 0) {
    optionFile.error = errno;
    optionFile.file.Reset();
  }
  return optionFile;
}

int WriteOptionFile(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

ExecResult RunShell(const std::string& command, int optionFd,
                    const std::string& script) {
  if (const int error = OpenWakeups()) return Failure(std::strerror(error));
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return Failure(std::strerror(errno));
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  int rc = SetUpDescriptors(actions, writer.fd, optionFd);
  if (rc == 0) rc = SetUpSignals(attributes);
  if (rc != 0) return Failure(std::strerror(rc));

  // A stop that came before the shell starts means nothing is started.
  if (StopSignal() != 0) {
    return Failure("signal: " + SignalDescription(StopSignal()));
  }
  char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = 0;
  rc = posix_spawn(&pid, "/bin/sh", &actions.value, &attributes.value, argv,
                   environ);
  // Only the child may hold the write end, or the capture never ends.
  writer.Reset();
  if (rc != 0) return Failure(SpawnError(rc));
  return AwaitShell(pid, reader.Release(), script);
}

ExecResult Exec_Shell(const ParaMap& paraMap, OptionFile optionFile) {
  const bool canPrompt = OptionValue(paraMap, "-p").empty() && HasTerminal();
  // Without an option file of its own the usual number is shown.
  const int optionFd = optionFile.file.fd >= 0 ? optionFile.file.fd : 3;
  const ImportCommand command = ComposeCommand(paraMap, optionFd, canPrompt);
  WriteLine(command.text);
  ExecResult result = Start(command, OptionValue(paraMap, "-path"), optionFile);
  optionFile.file.Reset();
  if (result.err) {
    WriteLine(result.out);
    WriteLine(*result.err);
  }
  return result;
}
