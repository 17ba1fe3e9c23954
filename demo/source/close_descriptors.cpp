#include "close_descriptors.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Closes [first, last] one by one, up to the descriptor limit.
void CloseEachUpTo(unsigned first, unsigned last) {
  const long limit = sysconf(_SC_OPEN_MAX);
  unsigned end =
      limit > 0 && static_cast<unsigned long>(limit) < kCloseOneByOneBound
          ? static_cast<unsigned>(limit)
          : kCloseOneByOneBound;
  for (unsigned fd = first; fd <= last && fd < end; ++fd) {
    close(static_cast<int>(fd));
  }
}

// Closes the open descriptors in [first, last] that /proc/self/fd lists,
// read with getdents64 into a static buffer; false when /proc can't be
// read.
bool CloseListedIn(unsigned first, unsigned last) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) static char entries[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short length = 0;
      __builtin_memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      unsigned fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') number = false;
        fd = fd * 10 + static_cast<unsigned>(*c - '0');
      }
      if (number && fd >= first && fd <= last && static_cast<int>(fd) != dir) {
        close(static_cast<int>(fd));
      }
    }
  }
  close(dir);
  return true;
}

void CloseRange(unsigned first, unsigned last) {
  // Called directly: older C libraries have no wrapper.
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  if (!CloseListedIn(first, last)) CloseEachUpTo(first, last);
}

}  // namespace

void CloseAllBut(std::array<int, 5> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 0;
  for (const int fd : keep) {
    if (fd < 0) continue;
    const auto upTo = static_cast<unsigned>(fd);
    if (upTo > first) CloseRange(first, upTo - 1);
    first = upTo + 1;
  }
  CloseRange(first, ~0u);
}
