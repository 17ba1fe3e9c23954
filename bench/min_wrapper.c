/* The least any wrapper of this kind can cost: runs argv[1] with
 * /bin/sh -c, its standard output and error on one pipe, drains the pipe and
 * waits for the shell. Nothing else: no options, no option file, no report.
 * bench/run.sh builds it like for like with each build of the tool:
 * hardened, dynamically linked against the C library alone and as a static
 * PIE. */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int ends[2];
  if (pipe(ends) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  char* shell[] = {"/bin/sh", "-c", argv[1], 0};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", &actions, 0, shell, environ) != 0) return 1;
  close(ends[1]);
  char buffer[65536];
  while (read(ends[0], buffer, sizeof buffer) > 0) {
  }
  int status;
  waitpid(pid, &status, 0);
  return 0;
}
