#pragma once

// A progress line for a person watching a long import at a terminal. The
// wait loop asks when the next redraw is due, calls UpdateProgress after
// every wake-up and EraseProgress before anything else is printed. Nothing
// is ever written unless standard error is a terminal whose foreground is
// the tool, so files, pipes and background runs see not a byte.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using ProgressClock = std::chrono::steady_clock;

// What is known of the import at one moment.
struct ProgressFigures {
  double elapsed = 0;               // seconds since the shell started
  std::optional<uint64_t> done;     // bytes of the script the client read
  std::optional<uint64_t> total;    // the script's size, when it has one
  std::optional<double> bytesPerS;  // recent reading rate
  // What is under way, when the line names it: "checking" a compressed
  // script before it is run, and the script's name.
  std::string phase;
  std::string name;
};

// The bytes that redraw the progress line in place: a carriage return, the
// line cut to fit `width` columns (leaving the last one free, so the
// terminal never wraps), an erase to the end of the screen (what a terminal
// that rewraps lines made of the last line when its window narrowed goes
// too), and a carriage return: the cursor stays at the start of the line,
// so what the terminal echoes there (^C) lands on the row the erase clears.
// On a dumb terminal, spaces up to that width instead of the erase.
std::string FormatProgress(const ProgressFigures& figures, size_t width,
                           bool dumb);

// The bytes that blank the line, the rows a narrowed window rewrapped it
// into included, and leave the cursor at its start; on a dumb terminal
// `shownWidth` spaces.
std::string EraseSequence(size_t shownWidth, bool dumb);

// "512 B", "1.0 KiB", "84.0 MiB": one decimal from KiB on, rounded.
std::string FormatBytes(uint64_t bytes);

// Where the process `pid` stands in its standard input and, for a regular
// file, how big that is now (a script may grow while it is read), when it
// is the file with this device and inode; read from /proc, no descriptor
// kept, size and identity from the same look.
struct ScriptInput {
  uint64_t position = 0;
  std::optional<uint64_t> size;
};
std::optional<ScriptInput> ScriptInputOf(pid_t pid, dev_t device, ino_t inode);

struct ProgressSample {
  ProgressClock::time_point at;
  uint64_t position = 0;
};

// Some five seconds of positions, for a rate that follows the import.
constexpr size_t kProgressSamples = 20;

// The processes whose standard input may be the script: the shell, or the
// child it redirected the script into (bash forks before it redirects).
constexpr size_t kProgressReaders = 8;

struct ProgressState {
  bool on = false;
  bool dumb = false;
  // Set by the job before each update: the shell while it lives, then
  // the children it was last seen with.
  std::array<pid_t, kProgressReaders> readers{};
  size_t readerCount = 0;
  bool scriptKnown = false;  // the script could be looked at
  dev_t scriptDevice = 0;
  ino_t scriptInode = 0;
  std::optional<uint64_t> scriptSize;  // a regular file's size, as last seen
  // Set where the tool reads the script itself (a compressed one): the
  // bytes it has taken so far, which the line counts instead of the
  // client's position; nothing until the client has read some of what
  // the tool gave it.
  bool ownCount = false;
  std::optional<uint64_t> ownPosition;
  std::string phase;  // as in ProgressFigures
  std::string name;
  ProgressClock::time_point start;
  ProgressClock::time_point nextTick;
  std::array<ProgressSample, kProgressSamples> samples{};
  size_t sampleCount = 0;
  size_t sampleNext = 0;
  bool shown = false;     // a line is on the terminal
  size_t shownWidth = 0;  // its columns, for erasing on a dumb terminal
};

// Decides once whether there is a progress line at all: standard error is a
// terminal and the tool's process group is its foreground, and there is a
// script, which is not that terminal (a person typing the script there
// would have the line drawn over what they type).
ProgressState StartProgress(const std::string& scriptPath,
                            ProgressClock::time_point now);

// The same, for a script the tool reads itself: the line counts the bytes
// it has read of `size` (none for a pipe), and names the script.
ProgressState StartOwnProgress(const std::string& scriptPath,
                               std::optional<uint64_t> size, std::string phase,
                               ProgressClock::time_point now);

// Milliseconds until UpdateProgress has something to do; -1 when never.
int ProgressTimeoutMs(const ProgressState& state,
                      ProgressClock::time_point now);

// Takes the script's read position (from the first of `readers` that has
// it open as its standard input) and redraws the line when that is due.
// Cheap when it is not: one comparison.
void UpdateProgress(ProgressState& state, ProgressClock::time_point now);

// Blanks the line if one is shown, unless the terminal takes no output
// within about 100 ms (paused with Ctrl-S): the line then stays.
void EraseProgress(ProgressState& state);
