#pragma once

#include <optional>
#include <string>

#include "options.h"

struct ExecResult {
  std::string out;                 // the shell's and client's output
  std::optional<std::string> err;  // nothing on success
};

// The longest argument the kernel passes to a new program, with its NUL.
constexpr size_t kMaxArgumentBytes = size_t{128} << 10;

// Describes a signal the way the failure report words it ("killed").
std::string SignalDescription(int signal);

// The error for a wait status from waitpid(); nothing for exit status 0.
std::optional<std::string> StatusMessage(int waitStatus);

// Runs `command` with /bin/sh -c: stdin on /dev/null, stdout and stderr
// captured together, `optionFile` (when not empty) readable on descriptor 3.
// Waits for the shell and for its output to end.
ExecResult RunShell(const std::string& command, const std::string& optionFile);

// Prints the command line, runs the client through the shell with the script
// on its standard input and, when that fails, prints the output and error.
ExecResult Exec_Shell(const ParaMap& paraMap);
