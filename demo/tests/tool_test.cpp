#include "tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "failing_new.h"

namespace {

struct ToolRun {
  std::string out;           // what the tool printed
  int status = -1;           // its wait status
  uint64_t allocations = 0;  // how many it made
};

std::string ReadToTheEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buffer, static_cast<size_t>(got));
  }
}

// RunTool with `args` in a child process, so that whatever it does to its
// process (signals, a subreaper, an abort) stays there, with standard input
// from /dev/null, PATH set to `path`, and the allocation numbered `failing`
// made to fail (0: none).
ToolRun RunToolInChild(std::vector<std::string> args, uint64_t failing,
                       const std::string& path) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ToolRun run;
  int out[2], count[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(count, O_CLOEXEC) != 0) return run;
  // What the test binary has not written yet would be the child's output
  // too (GoogleTest's brief output leaves its first line buffered).
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, 0) < 0 || dup2(out[1], 1) < 0 ||
        setenv("PATH", path.c_str(), 1) != 0) {
      _exit(126);
    }
    FailAllocation(failing);
    // As in main: an exception that escapes ends the process (in abort()).
    const int status = [&]() noexcept {
      return RunTool(static_cast<int>(args.size()), argv.data());
    }();
    const uint64_t made = AllocationCount();
    std::fflush(stdout);  // as exit() would: the usage is written through it
    if (write(count[1], &made, sizeof made) != sizeof made) _exit(125);
    _exit(status);
  }
  close(out[1]);
  close(count[1]);
  run.out = ReadToTheEnd(out[0]);
  const std::string made = ReadToTheEnd(count[0]);
  if (made.size() == sizeof run.allocations) {
    made.copy(reinterpret_cast<char*>(&run.allocations), made.size());
  }
  close(out[0]);
  close(count[0]);
  while (pid > 0 && waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// A folder whose `mysql` is `program`, such as /bin/true: a client that
// takes any arguments.
struct ClientFolder {
  const char* program;
  std::string path;
  explicit ClientFolder(const char* client) : program(client) {
    char dir[] = "/tmp/sqlimport-tool-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    path = dir;
    if (symlink(program, (path + "/mysql").c_str()) != 0) path.clear();
  }
  ClientFolder(const ClientFolder&) = delete;
  ClientFolder& operator=(const ClientFolder&) = delete;
  ~ClientFolder() {
    if (path.empty()) return;
    unlink((path + "/mysql").c_str());
    rmdir(path.c_str());
  }
};

constexpr char kOutOfMemory[] = "\nout of memory\n\nout of memory\n";

TEST(RunToolTest, AFailedAllocationEndsInTheUsualReport) {
  const ClientFolder succeeds("/bin/true");
  const ClientFolder fails("/bin/false");
  ASSERT_FALSE(succeeds.path.empty() || fails.path.empty());
  // A client that succeeds, started with and without an option file; one
  // that fails, whose error the job's wait words; a script path refused
  // before anything starts; the usage.
  const struct {
    const ClientFolder& client;
    std::vector<std::string> args;
  } cases[] = {
      {succeeds, {"sqlimport", "-path", "/dev/null"}},
      {succeeds, {"sqlimport", "-p", "", "-u", "", "-path", "/dev/null"}},
      {fails, {"sqlimport", "-path", "/dev/null"}},
      {succeeds, {"sqlimport", "-path", "/dev/stdout"}},
      {succeeds, {"sqlimport", "--help"}},
  };
  for (const auto& one : cases) {
    const ClientFolder& client = one.client;
    const std::vector<std::string>& args = one.args;
    const ToolRun whole = RunToolInChild(args, 0, client.path);
    std::string name = client.program;
    for (const std::string& arg : args) name += " '" + arg + "'";
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0)
        << name << ": " << whole.status;
    // Where an allocation fails, the run goes on as if it had not, or ends
    // in a report of its own: after the echo line, when that was printed.
    std::vector<std::string> endings = {whole.out, kOutOfMemory};
    if (whole.out.compare(0, 6, "mysql ") == 0) {
      endings.push_back(whole.out.substr(0, whole.out.find('\n') + 1) +
                        kOutOfMemory);
    }
    for (uint64_t n = 1; n <= whole.allocations; ++n) {
      const ToolRun run = RunToolInChild(args, n, client.path);
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
          << name << ", allocation " << n << ": wait status " << run.status;
      const bool usual =
          std::find(endings.begin(), endings.end(), run.out) != endings.end();
      EXPECT_TRUE(usual) << name << ", allocation " << n << ": " << run.out;
    }
  }
}

}  // namespace
