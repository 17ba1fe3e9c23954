#include "option_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

OptionFile CreateOptionFile() {
  OptionFile optionFile;
  // Sealable, so that once written nothing can change it. Where a sealable
  // file is refused (a seccomp filter that checks the flags), a plain one
  // still keeps the password off every command line.
  int fd = memfd_create("sqlimport-options", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) fd = memfd_create("sqlimport-options", MFD_CLOEXEC);
  optionFile.file.fd = fd;
  // The client ignores world-writable option files, and a new memfd is
  // mode 0777.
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
  // The client, and whatever the script starts, gets the descriptor itself,
  // open for writing (a memfd can't be opened otherwise), and a process of
  // the same user can open it anew through /proc: sealed, it can be neither
  // written nor grown nor shrunk by anyone, the tool included. Where sealing
  // is refused (a kernel without it, a seccomp filter), the import goes on
  // with the file as it was before sealing existed.
  static_cast<void>(
      fcntl(fd, F_ADD_SEALS,
            F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL));
  return 0;
}
