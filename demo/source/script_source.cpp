#include "script_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "signals.h"

namespace {

// While a pipe holds only part of a magic number and its writer goes on,
// the rest is looked for this often.
constexpr int kPartialMagicRetryMs = 10;

Compression FormatOfFile(int fd) {
  unsigned char first[kMagicBytes];
  ssize_t got;
  do {
    got = pread(fd, first, sizeof first, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return Compression::kNone;
  return CompressionOf(first, static_cast<size_t>(got), true)
      .value_or(Compression::kNone);
}

// The pipe's first bytes, copied into a pipe of the tool's own and read
// from there: the script's reader still gets every byte. Nothing is known
// (kNone) where tee() can't be had on it.
Compression FormatOfPipe(int fd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Compression::kNone;
  const UniqueFd copyRead(ends[0]);
  const UniqueFd copyWrite(ends[1]);
  for (;;) {
    if (StopSignal() != 0) return Compression::kNone;
    const ssize_t copied =
        tee(fd, copyWrite.fd, kMagicBytes, SPLICE_F_NONBLOCK);
    if (copied == 0) return Compression::kNone;  // ended empty
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0 && errno != EAGAIN) return Compression::kNone;
    pollfd fds[2] = {{fd, POLLIN, 0}, {WakeupDescriptor(), POLLIN, 0}};
    if (copied > 0) {
      unsigned char first[kMagicBytes];
      const ssize_t got = read(copyRead.fd, first, sizeof first);
      if (got != copied) return Compression::kNone;
      // Whether the writer is gone, so that no more bytes can come.
      poll(fds, 1, 0);
      const bool atEnd = (fds[0].revents & POLLHUP) != 0;
      const std::optional<Compression> format =
          CompressionOf(first, static_cast<size_t>(got), atEnd);
      if (format) return *format;
      // Part of a magic number, and more to come: looked for again soon.
      poll(&fds[1], 1, kPartialMagicRetryMs);
      continue;
    }
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return Compression::kNone;
    if (fds[1].revents != 0) DrainWakeups();
  }
}

// A file with nothing in it has no content to tell its format by: named as
// an archive, it is taken for one, and its check finds it cut at its
// start (a backup that failed before it wrote a byte); any other empty
// script runs nothing, as it always has.
Compression FormatOfEmpty(const std::string& path) {
  static const struct {
    const char* suffix;
    Compression format;
  } kSuffixes[] = {{".gz", Compression::kGzip},
                   {".zst", Compression::kZstd},
                   {".xz", Compression::kXz},
                   {".bz2", Compression::kBzip2}};
  for (const auto& known : kSuffixes) {
    const size_t length = std::strlen(known.suffix);
    if (path.size() > length &&
        path.compare(path.size() - length, length, known.suffix) == 0) {
      return known.format;
    }
  }
  return Compression::kNone;
}

}  // namespace

Script OpenScript(const std::string& path) {
  Script script;
  struct stat named {};
  if (path.empty() || stat(path.c_str(), &named) != 0) return script;
  if (!S_ISREG(named.st_mode) && !S_ISFIFO(named.st_mode)) return script;
  // Non-blocking: opening a named pipe must not wait for its writer.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (fd.fd < 0 || fstat(fd.fd, &opened) != 0) return script;
  if (S_ISREG(opened.st_mode)) {
    script.size = static_cast<uint64_t>(opened.st_size);
    script.format =
        *script.size == 0 ? FormatOfEmpty(path) : FormatOfFile(fd.fd);
    if (script.format != Compression::kNone) script.fd = std::move(fd);
  } else if (S_ISFIFO(opened.st_mode)) {
    script.isPipe = true;
    script.format = FormatOfPipe(fd.fd);
    script.fd = std::move(fd);
  }
  return script;
}
