#include "option_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

OptionFile CreateOptionFile() {
  OptionFile optionFile;
  // The client ignores world-writable option files, and a new memfd is
  // mode 0777.
  optionFile.file.fd = memfd_create("sqlimport-options", MFD_CLOEXEC);
  if (optionFile.file.fd < 0 || fchmod(optionFile.file.fd, S_IRUSR) != 0) {
    optionFile.error = errno;
    optionFile.file.Reset();
  }
  return optionFile;
}

int WriteOptionFile(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}
