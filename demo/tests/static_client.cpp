// A client for a root that holds nothing else. It records, under /record,
// its arguments (NUL-separated), the option file that
// --defaults-extra-file= names and its standard input, then exits with
// STANDIN_EXIT (0 when unset). Linked statically, so that the root needs no
// library for it either; any step that fails ends it with status 90.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kBroken = 90;
constexpr char kOptionFile[] = "--defaults-extra-file=";

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyAll(int from, int to) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, buffer, static_cast<size_t>(n))) return false;
  }
}

int Create(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

bool RecordArguments(int argc, char** argv) {
  const int out = Create("/record/args");
  bool ok = out >= 0;
  for (int i = 1; ok && i < argc; ++i) {
    ok = WriteAll(out, argv[i], std::strlen(argv[i]) + 1);
  }
  if (out >= 0) close(out);
  return ok;
}

bool RecordFile(const char* from, const char* to) {
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  const int out = Create(to);
  const bool ok = in >= 0 && out >= 0 && CopyAll(in, out);
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!RecordArguments(argc, argv)) return kBroken;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kOptionFile, sizeof kOptionFile - 1) == 0 &&
        !RecordFile(argv[i] + sizeof kOptionFile - 1, "/record/options")) {
      return kBroken;
    }
  }
  const int script = Create("/record/stdin");
  if (script < 0 || !CopyAll(STDIN_FILENO, script)) return kBroken;
  close(script);
  const char* code = std::getenv("STANDIN_EXIT");
  return code != nullptr ? static_cast<int>(std::strtol(code, nullptr, 10)) : 0;
}
