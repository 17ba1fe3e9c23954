#include "shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "signals.h"

namespace {

// 0 from the script pipe, when there is one; 1 and 2 into the capture pipe;
// the option file, when there is one, on
// its own number. Everything else the tool opened is close-on-exec.
int SetUpDescriptors(posix_spawn_file_actions_t* fa, int output, int optionFile,
                     int input) {
  int rc = 0;
  if (input >= 0) rc = posix_spawn_file_actions_adddup2(fa, input, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, output, 1);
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
int SetUpSignals(posix_spawnattr_t* attributes) {
  sigset_t none, defaults;
  sigemptyset(&none);
  std::memset(&defaults, 0xff, sizeof defaults);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&CallerIgnoredSignals(), signal) == 1) {
      sigdelset(&defaults, signal);
    }
  }
  int rc = posix_spawnattr_setsigmask(attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes, &defaults);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return rc;
}

}  // namespace

CapturePipe OpenCapturePipe() {
  CapturePipe pipe;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    pipe.error = errno;
    return pipe;
  }
  pipe.reader.fd = ends[0];
  pipe.writer.fd = ends[1];
  return pipe;
}

void PrepareShellStart(ShellStart& start, const std::string& command,
                       int optionFd, int output, int input) {
  start.arguments[0] = const_cast<char*>("/bin/sh");
  start.arguments[1] = const_cast<char*>("-c");
  start.arguments[2] = const_cast<char*>(command.c_str());
  start.arguments[3] = nullptr;
  start.error = SetUpDescriptors(&start.actions, output, optionFd, input);
  if (start.error == 0) start.error = SetUpSignals(&start.attributes);
}

SpawnedShell SpawnShell(const ShellStart& start) {
  SpawnedShell shell;
  if (start.error != 0) {
    shell.error = start.error;
    return shell;
  }
  const int rc = posix_spawn(&shell.pid, "/bin/sh", &start.actions,
                             &start.attributes, start.arguments, environ);
  if (rc != 0) {
    shell.error = rc;
    shell.spawnFailed = true;
  }
  return shell;
}
