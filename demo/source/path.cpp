/*
 * Works out the program directory from the invocation name. The directory part is cleaned
 * lexically and, when relative, joined to the working directory and cleaned again. The working
 * directory is looked up only for a relative part, so an absolute invocation name never depends on
 * that lookup.
 */
#include "path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "outcome.h"
#include "text.h"

std::string CleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." can't be cancelled by the next one: "a/../../b" drops "a", keeps the second
      // ".." and gives "../b", while "/../b" gives "/b".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    elements.push_back(element);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::string DirectoryPart(std::string_view invocationName) {
  const size_t slash = invocationName.rfind('/');
  if (slash == std::string_view::npos) return CleanPath("");
  // The slash stays in, so that "/tool" yields "/" and not the empty text, which would clean to
  // ".".
  return CleanPath(invocationName.substr(0, slash + 1));
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<std::string> WorkingDirectory() {
  struct stat dot {};
  if (stat(".", &dot) != 0) return std::nullopt;
  // $PWD keeps the path the user cd'ed through (symlinks included), so use it
  // whenever it still names this directory.
  const char* pwd = std::getenv("PWD");
  struct stat named {};
  if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &named) == 0 &&
      SameFile(dot, named)) {
    return std::string(pwd);
  }
  // With a null buffer getcwd() allocates the result itself, hence the free() after the copy.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return std::nullopt;
  std::string out(cwd);
  free(cwd);
  return out;
}

std::string AbsoluteProgramDirectory(const std::string& directoryPart,
                                     const std::string& workingDirectory) {
  std::string dir = directoryPart;
  if (dir.empty() || dir[0] != '/') {
    dir = CleanPath(workingDirectory + "/" + directoryPart);
  }
  return ReplaceAll(dir, '\\', '/');
}

std::string GetCurrentDirectory(std::string_view invocationName) {
  const std::string part = DirectoryPart(invocationName);
  // CleanPath never returns an empty string, so there is a first character to test.
  if (part[0] == '/') return AbsoluteProgramDirectory(part, "");
  const std::optional<std::string> workingDirectory = WorkingDirectory();
  // Nothing has run: 0, as every orderly end, unless the caller asked.
  if (!workingDirectory) {
    std::exit(ExitStatusFor(Outcome::kNothingRan,
                            std::getenv("SQLIMPORT_EXIT_STATUS")));
  }
  return AbsoluteProgramDirectory(part, *workingDirectory);
}
