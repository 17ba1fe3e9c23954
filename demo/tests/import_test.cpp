#include "import.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <string>

#include "option_file.h"
#include "proc_mounted.h"
#include "signals.h"
#include "stop.h"

namespace {

// As the tool does at start: the wait is woken by SIGCHLD.
const bool kSignalsPrepared = [] {
  PrepareSignals();
  return true;
}();

TEST(RunShellTest, CapturesBothStreamsInOrderAndTheStatus) {
  const ExecResult result =
      RunShell("echo one; echo two >&2; printf three; exit 3", -1);
  EXPECT_EQ(result.out, "one\ntwo\nthree");
  EXPECT_EQ(result.err, "exit status 3");
}

TEST(RunShellTest, ShellGetsTheToolsStandardInput) {
  if (!ProcMounted()) GTEST_SKIP() << "/proc is not mounted here";
  char own[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/fd/0", own, sizeof own - 1), 0);
  const ExecResult result = RunShell("readlink /proc/self/fd/0", -1);
  EXPECT_EQ(result.out, std::string(own) + "\n");
  EXPECT_EQ(result.err, std::nullopt);
}

TEST(RunShellTest, OptionFileIsReadableOnItsOwnNumberOnly) {
  if (!ProcMounted()) GTEST_SKIP() << "/proc is not mounted here";
  const OptionFile optionFile = CreateOptionFile();
  ASSERT_GE(optionFile.file.fd, 0) << optionFile.error;
  ASSERT_EQ(WriteOptionFile(optionFile.file.fd, "[client]\npassword=\"x\"\n"),
            0);
  const std::string name = "/dev/fd/" + std::to_string(optionFile.file.fd);
  const ExecResult result =
      RunShell("cat " + name + "; cat " + name, optionFile.file.fd);
  EXPECT_EQ(result.out, "[client]\npassword=\"x\"\n[client]\npassword=\"x\"\n");
  EXPECT_EQ(RunShell("test -e " + name, -1).err, "exit status 1");
}

TEST(RunShellTest, ReportsTheSignalThatEndedTheShell) {
  // Ended from outside, the client may have left a statement running.
  const std::string mayStillLand = std::string("\n") + kMayStillLand;
  EXPECT_EQ(RunShell("kill -TERM $$", -1).err,
            "signal: terminated" + mayStillLand);
  EXPECT_EQ(RunShell("kill -KILL $$", -1).err, "signal: killed" + mayStillLand);
  // SIGINT is the client's own cancel.
  EXPECT_EQ(RunShell("kill -INT $$", -1).err, "signal: interrupt");
}

TEST(StopTest, TellsAnEndByASignalOtherThanTheCancel) {
  // The shell's own end by a signal, or 128 + N for a client it reaped;
  // SIGINT is the client's own cancel, and a status above 128 + the last
  // signal is no signal at all.
  const struct {
    int status;
    bool other;
  } cases[] = {
      {W_EXITCODE(0, SIGTERM), true},
      {W_EXITCODE(0, SIGKILL), true},
      {W_EXITCODE(0, SIGINT), false},
      {W_EXITCODE(128 + SIGTERM, 0), true},
      {W_EXITCODE(128 + SIGKILL, 0), true},
      {W_EXITCODE(130, 0), false},
      {W_EXITCODE(0, 0), false},
      {W_EXITCODE(1, 0), false},
      {W_EXITCODE(127, 0), false},
      {W_EXITCODE(128, 0), false},
      {W_EXITCODE(255, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndedByOtherThanInterrupt(c.status), c.other) << c.status;
  }
}

TEST(RunShellTest, ACommandTheKernelCannotPassStartsNothing) {
  char dir[] = "/tmp/sqlimport-run-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/ran";
  const std::string command = "touch " + marker + " #";
  // The kernel takes an argument of up to 32 pages, its NUL included.
  const size_t limit = 32 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string tooLong =
      command + std::string(limit - command.size(), 'x');
  const ExecResult result = RunShell(tooLong, -1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "fork/exec /bin/sh: Argument list too long");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // One byte less still starts.
  EXPECT_EQ(RunShell(tooLong.substr(0, tooLong.size() - 1), -1).err,
            std::nullopt);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  unlink(marker.c_str());
  rmdir(dir);
}

}  // namespace
