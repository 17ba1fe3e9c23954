#pragma once

#include <string_view>

// How long, in all, a stopped tool goes on writing to a reader that stalls.
constexpr int kReportGraceMs = 2000;

// Writes `text` and a newline to descriptor 1, unbuffered. A failed write is
// ignored: the caller's outcome never depends on who reads the output. Once
// the tool is stopped, all its writes together get kReportGraceMs.
void WriteLine(std::string_view text);

// Opens /dev/null on any of descriptors 0-2 that is closed, so that pipes
// and files opened later never land on them.
void EnsureStandardDescriptors();
