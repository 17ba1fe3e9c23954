// Runs a command under a seccomp filter that makes system calls fail with
// EPERM whenever one of their arguments is a given number, the way a
// container runtime's filter refuses a call:
//
//   refuse_syscall NAME[,NAME...] [INDEX=]VALUE COMMAND...
//
// INDEX is the argument's position, 0 (the first) unless given.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool AddRules(scmp_filter_ctx filter, const char* names, const char* test) {
  unsigned index = 0;
  const char* value = test;
  if (const char* equals = std::strchr(test, '=')) {
    index = static_cast<unsigned>(std::strtoul(test, nullptr, 10));
    value = equals + 1;
  }
  const scmp_arg_cmp argIs{index, SCMP_CMP_EQ, std::strtoull(value, nullptr, 0),
                           0};
  std::string list(names);
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const int call =
        seccomp_syscall_resolve_name(list.substr(start, end - start).c_str());
    if (call == __NR_SCMP_ERROR ||
        seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), call, 1,
                               &argIs) != 0) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(
        "usage: refuse_syscall NAME[,NAME...] [INDEX=]VALUE COMMAND...\n",
        stderr);
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr || !AddRules(filter, argv[1], argv[2]) ||
      seccomp_load(filter) != 0) {
    std::fputs("refuse_syscall: could not set up the filter\n", stderr);
    return 2;
  }
  seccomp_release(filter);
  execvp(argv[3], argv + 3);
  std::perror("execvp");
  return 1;
}
