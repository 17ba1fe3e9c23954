#include "standard_descriptors.h"

#include <fcntl.h>

#include <cerrno>

namespace {

// Where /dev/null is missing: a path-only descriptor of the root directory.
// It reads and writes nothing (EBADF), and poll() answers it at once, so the
// tool's own output to it fails at once instead of waiting; opened anew
// through /proc/<pid>/fd it is a directory, which no client reads as a
// script; it holds nothing open that anyone waits on, like one end of a pipe
// would; and opening it needs neither a device node nor any permission. Its
// number is the lowest free one, which is the one being filled.
int OpenPlaceholder() { return open("/", O_PATH | O_CLOEXEC); }

}  // namespace

int EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The ones below `fd` are open, so open() takes `fd`.
    if (open("/dev/null", O_RDWR | O_CLOEXEC) >= 0) continue;
    if (OpenPlaceholder() < 0) return errno;
  }
  return 0;
}
