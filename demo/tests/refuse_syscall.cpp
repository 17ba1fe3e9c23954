// Runs a command under a seccomp filter that makes one system call fail with
// EPERM whenever its first argument is a given number, the way a container
// runtime's filter refuses a call: refuse_syscall NAME ARG0 COMMAND...
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: refuse_syscall NAME ARG0 COMMAND...\n", stderr);
    return 2;
  }
  const int call = seccomp_syscall_resolve_name(argv[1]);
  const scmp_datum_t first = std::strtoull(argv[2], nullptr, 0);
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (call == __NR_SCMP_ERROR || filter == nullptr ||
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 1,
                       SCMP_A0(SCMP_CMP_EQ, first)) != 0 ||
      seccomp_load(filter) != 0) {
    std::fputs("refuse_syscall: could not set up the filter\n", stderr);
    return 2;
  }
  seccomp_release(filter);
  execvp(argv[3], argv + 3);
  std::perror("execvp");
  return 1;
}
