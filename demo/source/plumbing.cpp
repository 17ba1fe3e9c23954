/*
 * Tells whether a path leads to descriptors the tool uses itself, by two separate tests. One goes
 * by name, matching the cleaned absolute path against the usual descriptor paths; the other goes
 * by identity, comparing device and inode with those of open descriptors, and so also catches a
 * file reached under another name.
 */
#include "plumbing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "path.h"

namespace {

// The descriptor a /dev/fd/N-like path names, or -1.
int NamedDescriptor(std::string_view path) {
  for (std::string_view prefix :
       {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    std::string_view digits = path.substr(prefix.size());
    if (digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return -1;
    }
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Nine digits always fit an int, so stoi can't throw; leading zeros are gone by now and don't
    // count towards the limit.
    if (digits.size() > 9) return -1;
    return std::stoi(std::string(digits));
  }
  return -1;
}

}  // namespace

bool NamesToolPlumbing(std::string_view path, int optionFd,
                       const std::optional<std::string>& workingDirectory) {
  std::string absolute(path);
  if (absolute.empty() || absolute[0] != '/') {
    // A relative path that can't be made absolute names nothing the shell
    // could open.
    if (!workingDirectory) return false;
    absolute = *workingDirectory + "/" + absolute;
  }
  // Cleaning first lets "/dev//fd/./1" match as "/dev/fd/1".
  const std::string cleaned = CleanPath(absolute);
  if (cleaned == "/dev/stdout" || cleaned == "/dev/stderr") return true;
  const int fd = NamedDescriptor(cleaned);
  // Both numbers can be -1, for no descriptor; the check for fd >= 0 keeps two such values from
  // counting as a match.
  return fd == 1 || fd == 2 || (fd >= 0 && fd == optionFd);
}

std::optional<std::string> PhysicalWorkingDirectory() {
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return std::nullopt;
  std::string out(cwd);
  free(cwd);
  return out;
}

bool IsOpenAs(const std::string& path, std::initializer_list<int> fds) {
  struct stat named {};
  if (stat(path.c_str(), &named) != 0) return false;
  for (const int fd : fds) {
    struct stat open {};
    if (fd >= 0 && fstat(fd, &open) == 0 && open.st_dev == named.st_dev &&
        open.st_ino == named.st_ino) {
      return true;
    }
  }
  return false;
}
