#pragma once

#include <optional>
#include <string>

#include "decode.h"
#include "progress.h"

// What checking a compressed script found: `damage`, what is wrong and
// where (without the file's name); `error`, the errno of a failed read or
// of starting the decoder; `stopped`, a stop signal came first.
struct ArchiveCheck {
  std::optional<std::string> damage;
  int error = 0;
  bool stopped = false;
};

// Decodes the compressed regular file `fd` of `format` from its start to
// its end, every checksum, length and trailing byte checked, and throws
// the result away: nothing runs from a damaged archive. Reads with
// pread(), so `fd`'s position is left as it was. A person at the terminal
// sees it as the first part of the progress line (`progress`).
ArchiveCheck CheckArchive(int fd, Compression format, ProgressState& progress);
