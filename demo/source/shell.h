#pragma once

#include <spawn.h>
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

// The start of /bin/sh -c `command`, made ready before the job's watcher is
// forked, so that the watcher only spawns: it then takes no memory and runs
// none of the set-up code, each page of which it would fault in or copy
// again. `command` must outlive it; `error` is 0 or the error number of the
// set-up, and then SpawnShell() starts nothing.
struct ShellStart {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  char* arguments[4] = {};
  int error = 0;
  ShellStart() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ShellStart(const ShellStart&) = delete;
  ShellStart& operator=(const ShellStart&) = delete;
  ~ShellStart() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Makes `start` ready for SpawnShell(). The shell gets the caller's
// standard input and every descriptor the caller passed, as they are (a
// descriptor 0 the caller left closed is closed for the shell too: what the
// tool put there for itself is close-on-exec); 1 and 2 into `output`; the
// option file `optionFd` (unless -1) readable on its own number; an empty
// signal mask, and every signal at its default except those the caller
// left ignored. `input`, unless -1, is its standard input instead of the
// caller's.
void PrepareShellStart(ShellStart& start, const std::string& command,
                       int optionFd, int output, int input = -1);

// Starts the shell and returns at once; never waits.
SpawnedShell SpawnShell(const ShellStart& start);
