/*
 * Checks the wording for signal numbers and raw wait statuses, then runs real shells through
 * RunShell and compares the output and the error it returns. The two tables start no process. In
 * the shell tests an empty `err` stands for exit status 0, and the last test uses a marker file to
 * tell whether the command ran at all.
 */
#include "runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

TEST(SignalDescriptionTest, Table) {
  // Numbers with no name fall back to "signal N", as 0 and 32 do.
  const std::pair<int, std::string> cases[] = {
      {SIGHUP, "hangup"},          {SIGINT, "interrupt"},
      {SIGKILL, "killed"},         {SIGSEGV, "segmentation fault"},
      {SIGPIPE, "broken pipe"},    {SIGTERM, "terminated"},
      {SIGSTKFLT, "stack fault"},  {SIGTTOU, "stopped (tty output)"},
      {SIGSYS, "bad system call"}, {0, "signal 0"},
      {32, "signal 32"},           {SIGRTMAX, "signal 64"},
  };
  for (const auto& [signal, description] : cases) {
    EXPECT_EQ(SignalDescription(signal), description);
  }
}

TEST(StatusMessageTest, Table) {
  // Raw wait statuses: the exit code sits in the second byte, a signal in the low seven bits, and
  // 0x80 marks a core dump.
  const std::pair<int, std::optional<std::string>> cases[] = {
      {0, std::nullopt},
      {1 << 8, "exit status 1"},
      {127 << 8, "exit status 127"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
  };
  for (const auto& [status, message] : cases) {
    EXPECT_EQ(StatusMessage(status), message) << status;
  }
}

TEST(RunShellTest, CapturesBothStreamsInOrderAndTheStatus) {
  const ExecResult result =
      RunShell("echo one; echo two >&2; printf three; exit 3", "");
  EXPECT_EQ(result.out, "one\ntwo\nthree");
  EXPECT_EQ(result.err, "exit status 3");
}

TEST(RunShellTest, StandardInputIsTheNullDevice) {
  // cat ends at once only because its input is empty; an inherited terminal would block here.
  const ExecResult result = RunShell("cat; readlink /proc/self/fd/0", "");
  EXPECT_EQ(result.out, "/dev/null\n");
  EXPECT_EQ(result.err, std::nullopt);
}

TEST(RunShellTest, OptionFileIsReadableOnDescriptorThree) {
  // The second cat must get the whole text again, which a pipe drained by the first could not
  // give.
  const ExecResult result =
      RunShell("cat /dev/fd/3; cat /dev/fd/3", "[client]\npassword=\"x\"\n");
  EXPECT_EQ(result.out, "[client]\npassword=\"x\"\n[client]\npassword=\"x\"\n");
  // With no option text, descriptor 3 isn't open at all.
  EXPECT_EQ(RunShell("test -e /dev/fd/3", "").err, "exit status 1");
}

TEST(RunShellTest, ReportsTheSignalThatEndedTheShell) {
  // $$ is the shell itself, so it dies of the signal instead of exiting with a status.
  EXPECT_EQ(RunShell("kill -TERM $$", "").err, "signal: terminated");
  EXPECT_EQ(RunShell("kill -KILL $$", "").err, "signal: killed");
}

TEST(RunShellTest, RefusesACommandTheKernelCannotPass) {
  char dir[] = "/tmp/sqlimport-run-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/ran";
  // The trailing # makes the padding a shell comment.
  const std::string command = "touch " + marker + " #";
  // Exactly kMaxArgumentBytes long, the shortest length refused.
  const std::string tooLong =
      command + std::string(kMaxArgumentBytes - command.size(), 'x');
  const ExecResult result = RunShell(tooLong, "");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "fork/exec /bin/sh: Argument list too long");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // One byte less still starts.
  EXPECT_EQ(RunShell(tooLong.substr(0, tooLong.size() - 1), "").err,
            std::nullopt);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  // rmdir only removes an empty directory, so the marker goes first.
  unlink(marker.c_str());
  rmdir(dir);
}

}  // namespace
