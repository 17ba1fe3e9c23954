#include "import.h"

#include <fcntl.h>

#include <cstring>

#include "command.h"
#include "job.h"
#include "output.h"
#include "plumbing.h"
#include "shell.h"
#include "signals.h"
#include "unique_fd.h"

namespace {

ExecResult Failure(std::string message) {
  return ExecResult{std::string(), std::move(message)};
}

constexpr char kRefused[] =
    "refused: the script path names the tool's own output or option file";

// A client asked for a password with no terminal to ask on reads the
// answer from its standard input, which is the script.
bool HasTerminal() {
  UniqueFd tty(open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  return tty.fd >= 0;
}

// Runs `command`, handing it the option file when it names one.
ExecResult Start(const ImportCommand& command, const std::string& path,
                 const OptionFile& optionFile, int setupError) {
  if (setupError != 0) return Failure(std::strerror(setupError));
  if (command.err) return Failure(*command.err);
  const bool withOptions = !command.optionFile.empty();
  const int optionFd = optionFile.file.fd;
  if (NamesToolPlumbing(path, withOptions ? optionFd : -1,
                        PhysicalWorkingDirectory())) {
    return Failure(kRefused);
  }
  if (!withOptions) return RunShell(command.text, -1, path);
  if (optionFile.error != 0) return Failure(std::strerror(optionFile.error));
  if (const int error = WriteOptionFile(optionFd, command.optionFile)) {
    return Failure(std::strerror(error));
  }
  return RunShell(command.text, optionFd, path);
}

}  // namespace

ExecResult Exec_Shell(const ParaMap& paraMap, OptionFile optionFile,
                      int setupError) {
  const bool canPrompt = OptionValue(paraMap, "-p").empty() && HasTerminal();
  // Without an option file of its own the usual number is shown.
  const int optionFd = optionFile.file.fd >= 0 ? optionFile.file.fd : 3;
  const ImportCommand command = ComposeCommand(paraMap, optionFd, canPrompt);
  WriteLine(command.text);
  ExecResult result =
      Start(command, OptionValue(paraMap, "-path"), optionFile, setupError);
  optionFile.file.Reset();
  if (result.err) WriteFailureReport(result.out, *result.err);
  return result;
}

ExecResult RunShell(const std::string& command, int optionFd,
                    const std::string& script) {
  if (const int error = OpenWakeups()) return Failure(std::strerror(error));
  // A stop that came before the shell starts means nothing is started.
  if (StopSignal() != 0) {
    return Failure("signal: " + SignalDescription(StopSignal()));
  }
  CapturePipe capture = OpenCapturePipe();
  if (capture.error != 0) return Failure(std::strerror(capture.error));
  // Judged by what the file is, not how it is spelt: links, /proc/<pid>/fd
  // and every other way to the option file or the tool's pipes.
  if (!script.empty() &&
      IsOpenAs(script, {optionFd, capture.reader.fd, WakeupDescriptor()})) {
    return Failure(kRefused);
  }
  NoteEarlierChildren();
  SpawnedShell shell = SpawnShell(command, optionFd, std::move(capture));
  if (shell.spawnFailed) {
    return Failure(std::string("fork/exec /bin/sh: ") +
                   std::strerror(shell.error));
  }
  if (shell.error != 0) return Failure(std::strerror(shell.error));
  return AwaitShell(shell.pid, shell.capture.Release(), script);
}

void WriteFailureReport(std::string_view out, std::string_view err) {
  WriteLine(out);
  WriteLine(err);
}
