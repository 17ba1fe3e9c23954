#pragma once

#include <optional>
#include <string>

// What a run comes to: the captured output and, when it failed, the error.
struct ExecResult {
  std::string out;                 // the shell's and client's output
  std::optional<std::string> err;  // nothing on success
};

// Describes a signal the way the failure report words it ("killed").
std::string SignalDescription(int signal);

// The error for a wait status from waitpid(); nothing for exit status 0.
std::optional<std::string> StatusMessage(int waitStatus);
