// Runs a command under a seccomp filter that makes system calls fail with
// EPERM whenever their first arguments are given numbers, the way a
// container runtime's filter refuses a call:
// refuse_syscall NAME[,NAME...] ARGS COMMAND...
// ARGS is the first argument's number, or the first few separated by
// commas, an empty place matching any value: "4" refuses NAME(4, ...),
// "3,1033" NAME(3, 1033, ...), ",3" NAME(anything, 3, ...).
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The comparisons ARGS asks for; false when it is malformed.
bool ParseArgs(const char* text, std::vector<scmp_arg_cmp>* rules) {
  for (unsigned place = 0;; ++place) {
    if (place >= 6) return false;
    char* end = nullptr;
    if (*text != ',' && *text != '\0') {
      errno = 0;
      const unsigned long long value = std::strtoull(text, &end, 0);
      if (errno != 0 || end == text) return false;
      rules->push_back({place, SCMP_CMP_EQ, value, 0});
      text = end;
    }
    if (*text == '\0') return !rules->empty();
    if (*text != ',') return false;
    ++text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<scmp_arg_cmp> rules;
  if (argc < 4 || !ParseArgs(argv[2], &rules)) {
    std::fputs(
        "usage: refuse_syscall NAME[,NAME...] ARG0[,ARG1...] COMMAND...\n",
        stderr);
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  bool added = filter != nullptr;
  const std::string names = argv[1];
  for (size_t start = 0; added && start <= names.size();) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    const int call =
        seccomp_syscall_resolve_name(names.substr(start, end - start).c_str());
    added = call != __NR_SCMP_ERROR &&
            seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), call,
                                   static_cast<unsigned>(rules.size()),
                                   rules.data()) == 0;
    start = end + 1;
  }
  if (!added || seccomp_load(filter) != 0) {
    std::fputs("refuse_syscall: could not set up the filter\n", stderr);
    return 2;
  }
  seccomp_release(filter);
  execvp(argv[3], argv + 3);
  std::perror("execvp");
  return 1;
}
