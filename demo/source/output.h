#pragma once

#include <string_view>

// How long, in all, a stopped tool goes on writing to a reader that stalls.
constexpr int kReportGraceMs = 2000;

// Writes `text` and a newline to descriptor 1, unbuffered. A failed write is
// ignored: the caller's outcome never depends on who reads the output. Each
// write waits on the output and the wake-up pipe together, so a stop ends
// any wait; once the tool is stopped, all its writes together get
// kReportGraceMs.
void WriteLine(std::string_view text);
