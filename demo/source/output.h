#pragma once

#include <string_view>

// Writes `text` and a newline to descriptor 1, unbuffered. A failed write is
// ignored: the caller's outcome never depends on who reads the output.
void WriteLine(std::string_view text);

// Opens /dev/null on any of descriptors 0-2 that is closed, so that pipes
// and files opened later never land on them.
void EnsureStandardDescriptors();
