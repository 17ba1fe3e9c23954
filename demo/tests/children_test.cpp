#include "children.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "proc_file.h"
#include "proc_mounted.h"

namespace {

// The pids a children file gives when the kernel hands it over in these
// pieces (a pipe returns each write as a read of its own).
std::vector<pid_t> PidsThroughPipe(const std::vector<std::string>& pieces,
                                   size_t bufferSize = 64) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      EXPECT_EQ(write(ends[1], piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
      usleep(1000);
    }
    close(ends[1]);
  });
  std::vector<char> text(bufferSize);
  const ssize_t length = ReadWhole(ends[0], text.data(), text.size());
  writer.join();
  close(ends[0]);
  if (length < 0) return {-1};
  pid_t pids[16];
  size_t count = 0;
  if (!ParsePidList(text.data(), static_cast<size_t>(length), pids, 16,
                    &count)) {
    return {-2};
  }
  return std::vector<pid_t>(pids, pids + count);
}

TEST(ChildListTest, ReadWholeThenParsed) {
  const struct Case {
    std::vector<std::string> pieces;
    std::vector<pid_t> pids;
  } cases[] = {
      {{}, {}},
      {{"12 34 "}, {12, 34}},
      // A number cut between two reads is still one number.
      {{"12 3", "4 "}, {12, 34}},
      {{"1", "2", " ", "3", "4"}, {12, 34}},
      {{"7"}, {7}},
      {{"5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21"}, {-2}},  // too many
      {{std::string(70, '1')}, {-1}},  // longer than the buffer: not whole
  };
  for (const Case& c : cases) {
    std::string pieces;
    for (const std::string& piece : c.pieces) pieces += "[" + piece + "]";
    EXPECT_EQ(PidsThroughPipe(c.pieces), c.pids) << pieces;
  }
}

TEST(ChildListTest, FindsOwnChildAndItsChild) {
  if (!ProcMounted()) GTEST_SKIP() << "/proc is not mounted here";
  // A child that starts a child of its own: both are listed, the grandchild
  // after its parent, and no earlier child is.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (fork() == 0) {
      close(ready[1]);
      pause();
      _exit(0);
    }
    close(ready[1]);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte;
  // Both ends of `ready` closed in the child and the grandchild: both run.
  while (read(ready[0], &byte, 1) > 0) {
  }
  close(ready[0]);
  static ProcessList earlier;
  static ProcessList job;
  ListJob(earlier, ProcLevel(), job);
  ASSERT_GE(job.count, 2u);
  EXPECT_EQ(job.at[0].pid, child);
  const pid_t grandchild = job.at[1].pid;
  ProcessStat stat;
  ASSERT_TRUE(ReadProcessStat(job.at[1].procPid, &stat));
  EXPECT_EQ(stat.parent, child);

  ListToolChildren(ProcLevel(), earlier);
  ListJob(earlier, ProcLevel(), job);
  EXPECT_EQ(job.count, 0u);

  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
