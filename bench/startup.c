/* Times whole runs of several commands in paired, alternating rounds:
 *
 *   startup ROUNDS RUNS CMD1 [ARG...] -- CMD2 [ARG...] [-- CMD3 ...]
 *
 * Each round runs every command RUNS times, one after the other in turn
 * (the order rotating at every turn), so that whatever else the machine does
 * falls on all of them alike. For each run it prints one line,
 *
 *   ROUND COMMAND WALL_NS CPU_NS
 *
 * WALL_NS from the spawn to the end of the command, CPU_NS the CPU time of
 * the command's own process alone (not its children), read from
 * /proc/PID/schedstat while the ended process is not yet reaped; the kernel
 * counts it in nanoseconds, where /proc/PID/stat counts clock ticks. The
 * commands run with standard input and output on /dev/null. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 16, kWarmup = 20 };

static long long Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* The first field of /proc/PID/schedstat: nanoseconds spent on a CPU. */
static long long CpuNs(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
  FILE* file = fopen(path, "r");
  long long ns = -1;
  if (file == NULL) return -1;
  if (fscanf(file, "%lld", &ns) != 1) ns = -1;
  fclose(file);
  return ns;
}

/* Runs argv once; returns 0 and the two times, or -1. */
static int RunOnce(char** argv, const posix_spawn_file_actions_t* actions,
                   long long* wall, long long* cpu) {
  const long long start = Now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], actions, NULL, argv, environ) != 0) {
    return -1;
  }
  siginfo_t info;
  /* WNOWAIT leaves the ended process in place, so its counters can be read
   * before it is reaped. */
  if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) return -1;
  *wall = Now() - start;
  *cpu = CpuNs(pid);
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "startup: %s did not exit with 0 (wait status %d)\n",
            argv[0], status);
    return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: startup ROUNDS RUNS CMD [ARG...] [-- CMD...]\n");
    return 2;
  }
  const int rounds = atoi(argv[1]);
  const int runs = atoi(argv[2]);
  char** commands[kMaxCommands];
  int count = 0;
  commands[count++] = &argv[3];
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    argv[i] = NULL;
    if (count == kMaxCommands || i + 1 == argc) return 2;
    commands[count++] = &argv[i + 1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

  long long wall, cpu;
  for (int i = 0; i < kWarmup; ++i) {
    for (int c = 0; c < count; ++c) {
      if (RunOnce(commands[c], &actions, &wall, &cpu) != 0) return 1;
    }
  }
  for (int round = 1; round <= rounds; ++round) {
    for (int turn = 0; turn < runs; ++turn) {
      for (int k = 0; k < count; ++k) {
        const int c = (turn + k) % count;
        if (RunOnce(commands[c], &actions, &wall, &cpu) != 0) return 1;
        printf("%d %d %lld %lld\n", round, c, wall, cpu);
      }
    }
    fflush(stdout);
  }
  return 0;
}
