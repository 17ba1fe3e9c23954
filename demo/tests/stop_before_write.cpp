// Preloaded into the tool by holding_test.sh: sends the tool SIGTERM from
// inside its Nth write to descriptor 1 (N from SQLIMPORT_STOP_AT_WRITE),
// just before the write itself. The handler runs before kill() returns, so
// this is a stop that lands after every check the tool made and before the
// write starts: a write that then blocks never hears of it.
#include <dlfcn.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>

namespace {

long writesToOutput = 0;

void StopAtTheChosenWrite(int fd) {
  if (fd != STDOUT_FILENO) return;
  const char* at = std::getenv("SQLIMPORT_STOP_AT_WRITE");
  if (at != nullptr && ++writesToOutput == std::strtol(at, nullptr, 10)) {
    kill(getpid(), SIGTERM);
  }
}

}  // namespace

// The C library's names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t writev(int fd, const iovec* parts, int count) {
  using Writev = ssize_t (*)(int, const iovec*, int);
  static const auto real = reinterpret_cast<Writev>(dlsym(RTLD_NEXT, "writev"));
  StopAtTheChosenWrite(fd);
  return real(fd, parts, count);
}
