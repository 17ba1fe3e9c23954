#include "import.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "archive_check.h"
#include "command.h"
#include "decode_buffers.h"
#include "feed.h"
#include "job.h"
#include "output.h"
#include "plumbing.h"
#include "proc_file.h"
#include "progress.h"
#include "script_source.h"
#include "shell.h"
#include "signals.h"
#include "unique_fd.h"
#include "watcher.h"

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

// Whether the tool has a controlling terminal, which sends its keys to the
// tool's whole group, whether or not a /dev/tty node opens (a minimal /dev
// in a container or chroot may have none). Where /proc can't say, the
// node is all there is to go by.
bool HasControllingTerminal() {
  ProcessStat self;
  if (ReadStatFile("/proc/self/stat", &self)) return self.terminal != 0;
  return HasTerminal();
}

// The report's line for a client refused because it offered no password,
// where the tool was given none and has none built in.
constexpr char kNoPasswordHint[] =
    "no password was passed: none was given with -p or built in, and the "
    "client found none in ~/.my.cnf or MYSQL_PWD";

// Where the hint applies: the server refused a client that offered no
// password, and the tool was given none and has none built in ("-p" is
// then not among the options at all).
bool PasswordWentMissing(const ParaMap& paraMap, const ExecResult& result) {
  return result.err && result.refusedWithoutPassword &&
         paraMap.count("-p") == 0;
}

// Without the memory for it, the report goes out without the line.
void AddLine(std::string& err, const char* line) {
  try {
    err += "\n";
    err += line;
  } catch (const std::bad_alloc&) {
  }
}

// Runs `command`, handing it the option file when it names one.
ExecResult Start(const ImportCommand& command, const std::string& path,
                 const OptionFile& optionFile, int setupError, Script& script) {
  if (setupError != 0) return Failure(std::strerror(setupError));
  if (command.err) return Failure(*command.err);
  const bool withOptions = !command.optionFile.empty();
  const int optionFd = optionFile.file.fd;
  if (NamesToolPlumbing(path, withOptions ? optionFd : -1,
                        PhysicalWorkingDirectory())) {
    return Failure(kRefused);
  }
  if (!withOptions) return RunShell(command.text, -1, path, &script);
  if (optionFile.error != 0) return Failure(std::strerror(optionFile.error));
  if (const int error = WriteOptionFile(optionFd, command.optionFile)) {
    return Failure(std::strerror(error));
  }
  return RunShell(command.text, optionFd, path, &script);
}

// Whether the watcher could start the shell: the shell's pid, or the
// failure; then the watcher has ended, and is reaped.
ExecResult AwaitStart(Watcher& watcher, UniqueFd reader,
                      const std::string& script, Feed* feed) {
  WatcherReport first;
  bool ended = false;
  const bool started = ReadWatcherReport(watcher, -1, &first, &ended) &&
                       first.event == WatcherEvent::kStarted;
  if (started) {
    return AwaitShell(watcher, first.pid, first.value == 1, reader.Release(),
                      script, feed);
  }
  int status = 0;
  while (waitpid(watcher.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended) {
    // Between its start of the shell and its word of it, a watcher that
    // ended may have left the shell running.
    ExecResult result =
        Failure(StatusMessage(status).value_or("exit status 0"));
    result.outcome = Outcome::kUnknown;
    return result;
  }
  if (first.pid == 1) {
    return Failure(std::string("fork/exec /bin/sh: ") +
                   std::strerror(first.value));
  }
  return Failure(std::strerror(first.value));
}

// The whole of a compressed file decoded and checked before the client
// gets a byte of it; nothing when it is whole.
std::optional<ExecResult> Check(const std::string& path, const Script& script) {
  ProgressState progress =
      StartOwnProgress(path, script.size, "checking", ProgressClock::now());
  const ArchiveCheck check =
      CheckArchive(script.fd.fd, script.format, progress);
  EraseProgress(progress);
  if (check.stopped)
    return Failure("signal: " + SignalDescription(StopSignal()));
  if (check.error != 0)
    return Failure(path + ": " + std::strerror(check.error));
  if (check.damage) return Failure(path + ": " + *check.damage);
  return std::nullopt;
}

// The pipe into the client, as large as the decoded buffer so that one
// write fills it and the wake-ups are few; a system that keeps pipes
// smaller gets the usual size.
int OpenScriptPipe(UniqueFd* reader, UniqueFd* writer) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  reader->fd = ends[0];
  writer->fd = ends[1];
  fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kDecodedChunk));
  return 0;
}

// A script the tool decodes: looked at first where it is a file, then
// given a feed and the pipe the client reads it from.
std::optional<ExecResult> PrepareFeed(const std::string& path,
                                      const Script& script, Feed& feed,
                                      UniqueFd* reader) {
  if (!script.isPipe) {
    if (std::optional<ExecResult> damaged = Check(path, script)) return damaged;
  }
  UniqueFd writer;
  if (const int error = OpenScriptPipe(reader, &writer)) {
    return Failure(std::strerror(error));
  }
  if (const int error = StartFeed(feed, script.fd.fd, script.isPipe,
                                  script.format, std::move(writer))) {
    return Failure(std::strerror(error));
  }
  return std::nullopt;
}

}  // namespace

ExecResult Exec_Shell(const ParaMap& paraMap, OptionFile optionFile,
                      int setupError) {
  const bool canPrompt = OptionValue(paraMap, "-p").empty() && HasTerminal();
  // Without an option file of its own the usual number is shown.
  const int optionFd = optionFile.file.fd >= 0 ? optionFile.file.fd : 3;
  const std::string path = OptionValue(paraMap, "-path");
  // What the script is, from its first bytes: a compressed one goes
  // through the tool. Never looked at where it names the tool's own
  // output, option file or pipes (refused below: a wait on them would
  // never end), nor where nothing may start.
  Script script;
  if (setupError == 0 && OpenWakeups() == 0 &&
      !NamesToolPlumbing(path, optionFile.file.fd,
                         PhysicalWorkingDirectory()) &&
      !IsOpenAs(path, {optionFile.file.fd, WakeupDescriptor()})) {
    script = OpenScript(path);
  }
  const ImportCommand command = ComposeCommand(
      paraMap, optionFd, canPrompt, script.format != Compression::kNone);
  WriteLine(command.text);
  ExecResult result = Start(command, path, optionFile, setupError, script);
  optionFile.file.Reset();
  if (PasswordWentMissing(paraMap, result))
    AddLine(*result.err, kNoPasswordHint);
  if (result.err) WriteFailureReport(result.out, *result.err);
  return result;
}

ExecResult RunShell(const std::string& command, int optionFd,
                    const std::string& script, Script* source) {
  if (const char* error = SignalSetupError()) return Failure(error);
  if (const int error = OpenWakeups()) return Failure(std::strerror(error));
  // A stop that came before the shell starts means nothing is started.
  if (StopSignal() != 0) {
    return Failure("signal: " + SignalDescription(StopSignal()));
  }
  CapturePipe capture = OpenCapturePipe();
  if (capture.error != 0) return Failure(std::strerror(capture.error));
  // Judged by what the file is, not how it is spelt: links, /proc/<pid>/fd
  // and every other way to the option file or the tool's pipes.
  WatcherPipes watcherPipes = OpenWatcherPipes();
  if (watcherPipes.error != 0) {
    return Failure(std::strerror(watcherPipes.error));
  }
  if (!script.empty() &&
      IsOpenAs(script,
               {optionFd, capture.reader.fd, WakeupDescriptor(),
                watcherPipes.controlWrite.fd, watcherPipes.reportsRead.fd})) {
    return Failure(kRefused);
  }
  Feed feed;
  UniqueFd scriptReader;
  const bool decoded =
      source != nullptr && source->format != Compression::kNone;
  if (decoded) {
    if (std::optional<ExecResult> failed =
            PrepareFeed(script, *source, feed, &scriptReader)) {
      return std::move(*failed);
    }
    // A stop while the archive was checked.
    if (StopSignal() != 0) {
      return Failure("signal: " + SignalDescription(StopSignal()));
    }
  }
  // Away from a terminal the job gets a process group of its own: a signal
  // to the caller's group then reaches the tool, which cancels first. At a
  // terminal it stays in the tool's, for Ctrl-C, Ctrl-Z and `fg`.
  Watcher watcher = StartWatcher(
      command, optionFd, capture, std::move(watcherPipes),
      !HasControllingTerminal(), ScriptPipe{scriptReader.fd, feed.sink.fd});
  // Only the shell may hold the reader.
  scriptReader.Reset();
  if (watcher.error != 0) {
    return Failure(std::string("fork/exec /bin/sh: ") +
                   std::strerror(watcher.error));
  }
  return AwaitStart(watcher, std::move(capture.reader), script,
                    decoded ? &feed : nullptr);
}

void WriteFailureReport(std::string_view out, std::string_view err) {
  WriteLine(out);
  WriteLine(err);
}
