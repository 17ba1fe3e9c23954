#pragma once

#include <sys/types.h>

#include <string>

#include "unique_fd.h"

// The pipe the shell's standard output and error both go to, made before
// the shell starts so that a script path can be checked against it. `error`
// is 0 or the error number from making it.
struct CapturePipe {
  UniqueFd reader;
  UniqueFd writer;
  int error = 0;
};
CapturePipe OpenCapturePipe();

// A shell started for one command. `error` is 0 or the error number from
// setting the child up (`spawnFailed` false) or from posix_spawn() itself
// (`spawnFailed` true); nothing was started when it is set.
struct SpawnedShell {
  pid_t pid = 0;
  int error = 0;
  bool spawnFailed = false;
};

// Starts /bin/sh -c `command` and returns at once; never waits. The shell
// gets the caller's standard input and every descriptor the caller passed,
// as they are (a descriptor 0 the caller left closed is closed for the
// shell too: what the tool put there for itself is close-on-exec); 1 and 2
// into `output`; the option file `optionFd` (unless -1) readable on its own
// number; an empty signal mask, and every signal at its default except
// those the caller left ignored.
SpawnedShell SpawnShell(const std::string& command, int optionFd, int output);
