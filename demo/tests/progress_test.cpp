#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "proc_mounted.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * 1024;
constexpr uint64_t kGiB = kMiB * 1024;
constexpr double kRate = 21.3 * kMiB;

TEST(FormatBytesTest, Table) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1535, "1.5 KiB"},        // 1.499 rounds up
      {1587, "1.5 KiB"},        // 1.549 rounds down
      {1048473, "1023.9 KiB"},  // just under the next unit
      {1048525, "1.0 MiB"},     // rounds to 1024.0 KiB: next unit
      {84 * kMiB, "84.0 MiB"},
      {5 * kGiB + 512 * kMiB, "5.5 GiB"},
      {kGiB * kGiB, "1.0 EiB"},
      {UINT64_MAX, "16.0 EiB"},  // the last unit keeps growing
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(FormatBytes(bytes), text) << bytes;
  }
}

struct LineCase {
  ProgressFigures figures;
  size_t width;
  std::string line;  // between the carriage return and the erase
};

ProgressFigures Known(uint64_t done, uint64_t total,
                      std::optional<double> rate) {
  ProgressFigures figures;
  figures.elapsed = 10;
  figures.done = done;
  figures.total = total;
  figures.bytesPerS = rate;
  return figures;
}

// The same, for a compressed script the tool reads itself.
ProgressFigures Named(const char* phase, const char* name) {
  ProgressFigures figures = Known(84 * kMiB, 200 * kMiB, kRate);
  figures.phase = phase;
  figures.name = name;
  return figures;
}

TEST(FormatProgressTest, Table) {
  const LineCase cases[] = {
      // What a long import shows: 116 MiB left at 21.3 MiB/s is 5.4 s.
      {Known(84 * kMiB, 200 * kMiB, kRate), 80,
       "sqlimport: 42% 84.0 MiB of 200.0 MiB, 21.3 MiB/s, 0:06 left"},
      // Percentage rounded down, time left up: 100% and 0:00 mean done.
      {Known(999, 1000, 1), 80,
       "sqlimport: 99% 999 B of 1000 B, 1 B/s, 0:01 left"},
      {Known(1000, 1000, 1), 80,
       "sqlimport: 100% 1000 B of 1000 B, 1 B/s, 0:00 left"},
      // A script that grew while read never shows more than all of it.
      {Known(1500, 1000, 1), 80,
       "sqlimport: 100% 1000 B of 1000 B, 1 B/s, 0:00 left"},
      // Time left past a minute, an hour; beyond 100 hours it is left out.
      {Known(0, 61, 1), 80, "sqlimport: 0% 0 B of 61 B, 1 B/s, 1:01 left"},
      {Known(0, 3600, 1), 80,
       "sqlimport: 0% 0 B of 3.5 KiB, 1 B/s, 1:00:00 left"},
      {Known(0, uint64_t{100} * 3600, 1), 80,
       "sqlimport: 0% 0 B of 351.6 KiB, 1 B/s, 100:00:00 left"},
      {Known(0, uint64_t{100} * 3600 + 1, 1), 80,
       "sqlimport: 0% 0 B of 351.6 KiB, 1 B/s"},
      // No rate measured yet, or nothing read lately: no time left.
      {Known(kMiB, 2 * kMiB, std::nullopt), 80,
       "sqlimport: 50% 1.0 MiB of 2.0 MiB"},
      {Known(kMiB, 2 * kMiB, 0.0), 80,
       "sqlimport: 50% 1.0 MiB of 2.0 MiB, 0 B/s"},
      // Not a regular file: bytes read and rate; no position: elapsed time.
      {{10, 84 * kMiB, std::nullopt, kRate, {}, {}},
       80,
       "sqlimport: 84.0 MiB read, 21.3 MiB/s"},
      {{10, 84 * kMiB, std::nullopt, std::nullopt, {}, {}},
       80,
       "sqlimport: 84.0 MiB read"},
      {{12.9, std::nullopt, std::nullopt, std::nullopt, {}, {}},
       80,
       "sqlimport: 0:12 elapsed"},
      {{3725, std::nullopt, std::nullopt, std::nullopt, {}, {}},
       80,
       "sqlimport: 1:02:05 elapsed"},
      // Narrower terminals: the last column stays free; the rate goes
      // first, then the byte counts, then the time left; then it is cut.
      {Known(84 * kMiB, 200 * kMiB, kRate), 60,
       "sqlimport: 42% 84.0 MiB of 200.0 MiB, 21.3 MiB/s, 0:06 left"},
      {Known(84 * kMiB, 200 * kMiB, kRate), 59,
       "sqlimport: 42% 84.0 MiB of 200.0 MiB, 0:06 left"},
      {Known(84 * kMiB, 200 * kMiB, kRate), 47, "sqlimport: 42%, 0:06 left"},
      {Known(84 * kMiB, 200 * kMiB, kRate), 25, "sqlimport: 42%"},
      {Known(84 * kMiB, 200 * kMiB, kRate), 10, "sqlimport"},
      {Known(84 * kMiB, 200 * kMiB, kRate), 1, ""},
      {{10, 84 * kMiB, std::nullopt, kRate, {}, {}},
       30,
       "sqlimport: 84.0 MiB read"},
      // A compressed script is named, and its check says so; the name
      // goes after the rate, the check last.
      {Named("checking", "dump.sql.gz"), 80,
       "sqlimport: checking dump.sql.gz 42% 84.0 MiB of 200.0 MiB, 0:06 left"},
      {Named("", "dump.sql.gz"), 80,
       "sqlimport: dump.sql.gz 42% 84.0 MiB of 200.0 MiB, 21.3 MiB/s, 0:06 "
       "left"},
      {Named("checking", "dump.sql.gz"), 50,
       "sqlimport: checking 42%, 0:06 left"},
      {Named("checking", "dump.sql.gz"), 25, "sqlimport: checking 42%"},
      // A width the terminal does not tell counts as 80.
      {Known(84 * kMiB, 200 * kMiB, kRate), 0,
       "sqlimport: 42% 84.0 MiB of 200.0 MiB, 21.3 MiB/s, 0:06 left"},
  };
  for (const LineCase& c : cases) {
    // The cursor goes back to the start of the line, and what a narrowed
    // window rewrapped below it goes too.
    EXPECT_EQ(FormatProgress(c.figures, c.width, false),
              "\r" + c.line + "\x1b[J\r")
        << "width " << c.width;
  }
}

TEST(FormatProgressTest, DumbTerminalGetsSpacesInsteadOfEscapes) {
  const ProgressFigures figures = Known(84 * kMiB, 200 * kMiB, kRate);
  EXPECT_EQ(FormatProgress(figures, 20, true), "\rsqlimport: 42%     \r");
  EXPECT_EQ(FormatProgress(figures, 0, true).size(), 81u);
  EXPECT_EQ(EraseSequence(19, true), "\r" + std::string(19, ' ') + "\r");
  EXPECT_EQ(EraseSequence(19, false), "\r \x1b[J\r\x1b[K");
}

// A process whose standard input is `fd`, sharing its read position.
pid_t SpawnReadingFrom(int fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 0);
  char* const argv[] = {const_cast<char*>("/bin/sleep"),
                        const_cast<char*>("60"), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(ScriptInputTest, ReadsWhereAnotherProcessStandsInTheScriptAndItsSize) {
  if (!ProcMounted()) GTEST_SKIP() << "/proc is not mounted here";
  char name[] = "/tmp/sqlimport-progress-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 5000), 0);
  ASSERT_EQ(lseek(fd, 1234, SEEK_SET), 1234);
  struct stat script {};
  ASSERT_EQ(fstat(fd, &script), 0);
  const pid_t child = SpawnReadingFrom(fd);
  ASSERT_GT(child, 0);

  const auto look = [&] {
    return ScriptInputOf(child, script.st_dev, script.st_ino);
  };
  ASSERT_TRUE(look());
  EXPECT_EQ(look()->position, 1234u);
  EXPECT_EQ(look()->size, 5000u);
  // The position is shared, as between the shell and the client.
  ASSERT_EQ(lseek(fd, 4321, SEEK_SET), 4321);
  EXPECT_EQ(look()->position, 4321u);
  // A script that grows while it is read: its size now.
  ASSERT_EQ(ftruncate(fd, 9000), 0);
  EXPECT_EQ(look()->size, 9000u);
  // Standard input on another file: nothing.
  EXPECT_EQ(ScriptInputOf(child, script.st_dev, script.st_ino + 1),
            std::nullopt);
  EXPECT_EQ(ScriptInputOf(getpid(), script.st_dev, script.st_ino),
            std::nullopt);

  kill(child, SIGKILL);
  // Other tests leave the tool's SIGCHLD handler, without SA_RESTART, in
  // this process: a wait cut short by another child's end is waited again.
  pid_t waited;
  while ((waited = waitpid(child, nullptr, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(waited, child);
  // Gone: nothing either.
  EXPECT_EQ(look(), std::nullopt);
  close(fd);
  unlink(name);
}

TEST(StartProgressTest, OffWhenStandardErrorIsNotATerminal) {
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  dup2(null, STDERR_FILENO);
  const auto now = ProgressClock::now();
  ProgressState state = StartProgress("/dev/null", now);
  UpdateProgress(state, now + std::chrono::seconds(5));
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(null);
  EXPECT_FALSE(state.on);
  EXPECT_FALSE(state.shown);
  EXPECT_EQ(ProgressTimeoutMs(state, now), -1);
}

}  // namespace
