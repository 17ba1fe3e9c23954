#pragma once

#include <optional>
#include <string>

// What became of the script, as far as the tool can tell.
enum class Outcome {
  kRanToEnd,         // the import ran to its end
  kStatementFailed,  // the statements before the failing one ran, no others
  kNothingRan,       // nothing of the script ran
  kUnknown,          // a statement may or may not have run
};

// What a run comes to: the captured output and, when it failed, the error
// and what became of the script. A run that fails before the shell starts
// ran nothing.
struct ExecResult {
  std::string out;                 // the shell's and client's output
  std::optional<std::string> err;  // nothing on success
  Outcome outcome = Outcome::kNothingRan;
  // The client's last error: the server refused it, and it had offered no
  // password.
  bool refusedWithoutPassword = false;
};

// Describes a signal the way the failure report words it ("killed").
std::string SignalDescription(int signal);

// The error for a wait status from waitpid(); nothing for exit status 0.
std::optional<std::string> StatusMessage(int waitStatus);
