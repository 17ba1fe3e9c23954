#pragma once

#include <string_view>

// How long a stopped tool waits for a reader that takes nothing.
constexpr int kReportGraceMs = 2000;

// Writes `text` and a newline to descriptor 1, unbuffered. A failed write is
// ignored: the caller's outcome never depends on who reads the output. Each
// write waits on the output and the wake-up pipe together, so a stop ends
// any wait; once the tool is stopped, a reader that takes nothing for
// kReportGraceMs is given up on (a slow one is waited for).
void WriteLine(std::string_view text);
