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

// Every process a walk visits, in order.
std::vector<ProcessRef> Walk(const ProcessRef* root, bool* complete) {
  static std::vector<ProcessRef> visited;
  visited.clear();
  *complete = WalkJob(
      root, ProcLevel(),
      [](const ProcessRef& process, size_t, void*) {
        visited.push_back(process);
      },
      nullptr);
  return visited;
}

// `count` children that wait on `ready`'s end; the last of them, when
// `withGrandchild`, starts one more that waits too.
std::vector<pid_t> StartChildren(int count, bool withGrandchild) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      if (withGrandchild && i == count - 1 && fork() == 0) {
        close(ready[1]);
        pause();
        _exit(0);
      }
      close(ready[1]);
      pause();
      _exit(0);
    }
    children.push_back(child);
  }
  close(ready[1]);
  char byte;
  // Both ends of `ready` closed in every child: all of them run.
  while (read(ready[0], &byte, 1) > 0) {
  }
  close(ready[0]);
  return children;
}

void EndChildren(const std::vector<pid_t>& children) {
  for (pid_t child : children) kill(child, SIGKILL);
  for (pid_t child : children) waitpid(child, nullptr, 0);
}

TEST(ChildListTest, WalksChildrenThenGrandchildren) {
  if (!ProcMounted()) GTEST_SKIP() << "/proc is not mounted here";
  const std::vector<pid_t> children = StartChildren(1, true);
  bool complete = false;
  const std::vector<ProcessRef> job = Walk(nullptr, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(job.size(), 2u);
  EXPECT_EQ(job[0].pid, children[0]);
  ProcessStat stat;
  ASSERT_TRUE(ReadProcessStat(job[1].procPid, &stat));
  EXPECT_EQ(stat.parent, children[0]);

  // Below the child, only the grandchild. Ended only once walked: a process
  // on its way out may already be gone from its parent's list.
  const std::vector<ProcessRef> below = Walk(&job[0], &complete);
  kill(job[1].pid, SIGKILL);
  EndChildren(children);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].pid, job[1].pid);
}

TEST(ChildListTest, AJobWiderThanAThousandIsWalkedWhole) {
  if (!ProcMounted()) GTEST_SKIP() << "/proc is not mounted here";
  const std::vector<pid_t> children = StartChildren(1300, true);
  bool complete = false;
  const std::vector<ProcessRef> job = Walk(nullptr, &complete);
  for (const ProcessRef& process : job) kill(process.pid, SIGKILL);
  EndChildren(children);
  EXPECT_TRUE(complete);
  EXPECT_EQ(job.size(), 1301u);
}

}  // namespace
