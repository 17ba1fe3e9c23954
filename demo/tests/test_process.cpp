/*
 * Forks a child whose standard output is a pipe, drains the pipe to its end and only then reaps
 * the child, which could block forever on a full pipe otherwise.
 */
#include "test_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

ProcessResult RunProgram(const std::vector<std::string>& argv,
                         const std::string& directory) {
  ProcessResult result;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return result;
  // Built before the fork because allocating is not async-signal-safe.
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, 0) < 0 || dup2(ends[1], 1) < 0) _exit(126);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    // A failed exec reaches the caller as status 127 << 8, or 32512.
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held this write end, the read loop would never see end of file.
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    return result;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.out.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.status = status;
  return result;
}
