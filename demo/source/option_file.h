#pragma once

#include <string>

#include "unique_fd.h"

// The private file the password travels in: an unlinked in-memory file,
// readable by its owner only. Made first thing, so that it takes the lowest
// descriptor the caller did not pass (3 or above: see
// standard_descriptors.h); `error` is set when it can't be made.
struct OptionFile {
  UniqueFd file;
  int error = 0;
};
OptionFile CreateOptionFile();

// Writes `text` into the option file and seals it, where the system allows,
// against any change; 0 or an errno from writing.
int WriteOptionFile(int fd, const std::string& text);
