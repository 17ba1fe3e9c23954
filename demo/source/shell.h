#pragma once

#include <sys/types.h>

#include <string>

#include "unique_fd.h"

// A shell started for one command, and the read end of the pipe its
// standard output and error both go to. `error` is 0 or the error number
// from making the pipe (`spawnFailed` false) or from posix_spawn() and its
// set-up (`spawnFailed` true); nothing was started when it is set.
struct SpawnedShell {
  pid_t pid = 0;
  UniqueFd capture;
  int error = 0;
  bool spawnFailed = false;
};

// Starts /bin/sh -c `command` and returns at once; never waits. The shell
// gets the tool's standard input and every descriptor the caller passed, as
// they are; 1 and 2 into the capture pipe; the option file `optionFd`
// (unless -1) readable on its own number; an empty signal mask, and every
// signal at its default except those the caller left ignored.
SpawnedShell SpawnShell(const std::string& command, int optionFd);
