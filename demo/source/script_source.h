#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decode.h"
#include "unique_fd.h"

// The script as the tool first looks at it: what its first bytes say it
// is. A compressed script goes through the tool, which decodes it into the
// client; any other goes to the client as a file the shell redirects in,
// and the tool reads none of it.
struct Script {
  Compression format = Compression::kNone;
  // Open on the script, non-blocking and close-on-exec, when it is a
  // regular file or a pipe; a pipe stays open until the job is over, so
  // that a writer never meets a moment without a reader.
  UniqueFd fd;
  bool isPipe = false;
  std::optional<uint64_t> size;  // a regular file's
};

// Opens `path` and tells its format from its first bytes (an empty file's
// from its name, .gz, .zst, .xz or .bz2, since it has none): read in place
// from a regular file, copied from a pipe with tee() without being taken
// from it, and waited for there while no stop signal comes (see
// signals.h). Anything else (a terminal, a socket, a device, a path that
// can't be opened) is left to the shell as it is, unread.
Script OpenScript(const std::string& path);
