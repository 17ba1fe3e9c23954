#pragma once

#include <optional>
#include <string>

#include "options.h"
#include "unique_fd.h"

struct ExecResult {
  std::string out;                 // the shell's and client's output
  std::optional<std::string> err;  // nothing on success
};

// Describes a signal the way the failure report words it ("killed").
std::string SignalDescription(int signal);

// The error for a wait status from waitpid(); nothing for exit status 0.
std::optional<std::string> StatusMessage(int waitStatus);

// The private file the password travels in: an unlinked in-memory file,
// readable by its owner only. Made first thing, so that it takes the lowest
// descriptor the caller did not pass; `error` is set when it can't be made.
struct OptionFile {
  UniqueFd file;
  int error = 0;
};
OptionFile CreateOptionFile();

// Writes `text` into the option file; 0 or an errno.
int WriteOptionFile(int fd, const std::string& text);

// Runs `command` with /bin/sh -c: the tool's standard input and the
// caller's descriptors passed on, stdout and stderr captured together, the
// option file `optionFd` (unless -1) readable on its number. Waits for the
// shell and for its output to end; a stop signal stops it (see AwaitShell).
// `script`, the file the command redirects in, is what a progress line at
// the terminal follows; none when empty.
ExecResult RunShell(const std::string& command, int optionFd,
                    const std::string& script = std::string());

// Prints the command line, runs the client through the shell with the script
// on its standard input and, when that fails, prints the output and error.
ExecResult Exec_Shell(const ParaMap& paraMap, OptionFile optionFile);
