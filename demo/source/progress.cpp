#include "progress.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "proc_file.h"
#include "waiting.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTick{250};
// How long the final erase waits for a terminal that takes no output.
constexpr int kEraseWaitMs = 100;
// Quick imports never show a line, and a client that is still connecting
// gets no line in the way of what it might say.
constexpr milliseconds kFirstShow{1000};
// A time left beyond this says nothing a person could plan with.
constexpr double kLongestTimeLeft = 100.0 * 3600;
constexpr size_t kUnknownWidth = 80;
constexpr char kEraseToEnd[] = "\x1b[K";
constexpr char kEraseBelow[] = "\x1b[J";

std::string Duration(uint64_t seconds) {
  char text[32];
  const uint64_t hours = seconds / 3600;
  const unsigned minutes = static_cast<unsigned>(seconds / 60 % 60);
  const unsigned rest = static_cast<unsigned>(seconds % 60);
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%llu:%02u:%02u",
                  static_cast<unsigned long long>(hours), minutes, rest);
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", minutes, rest);
  }
  return text;
}

// One part of the line. When the terminal is too narrow, the part with the
// highest `dropRank` goes first; `separator` comes before it unless it ends
// up first.
struct Piece {
  std::string text;
  const char* separator;
  int dropRank;
};

std::string Rate(double bytesPerS) {
  return FormatBytes(static_cast<uint64_t>(std::llround(bytesPerS))) + "/s";
}

std::vector<Piece> FigurePieces(const ProgressFigures& figures) {
  if (!figures.done) {
    const double elapsed = std::max(0.0, figures.elapsed);
    return {{Duration(static_cast<uint64_t>(elapsed)) + " elapsed", "", 0}};
  }
  const uint64_t done = *figures.done;
  const std::optional<double> rate = figures.bytesPerS;
  std::vector<Piece> pieces;
  if (!figures.total || *figures.total == 0) {
    pieces.push_back({FormatBytes(done) + " read", "", 0});
    if (rate) pieces.push_back({Rate(*rate), ", ", 3});
    return pieces;
  }
  const uint64_t total = *figures.total;
  const uint64_t capped = std::min(done, total);
  // Rounded down, so 100% means all of it.
  const auto percent = static_cast<unsigned>(
      100.0 * static_cast<double>(capped) / static_cast<double>(total));
  pieces.push_back({std::to_string(percent) + "%", "", 0});
  pieces.push_back({FormatBytes(capped) + " of " + FormatBytes(total), " ", 2});
  if (rate) pieces.push_back({Rate(*rate), ", ", 3});
  if (rate && *rate > 0) {
    // Rounded up, so 0:00 means all of it.
    const double left = std::ceil(static_cast<double>(total - capped) / *rate);
    if (left <= kLongestTimeLeft) {
      pieces.push_back(
          {Duration(static_cast<uint64_t>(left)) + " left", ", ", 1});
    }
  }
  return pieces;
}

// The figures, after what is under way and the script's name where the
// line says them; when the terminal is narrow, the name goes after the
// rate.
std::vector<Piece> Pieces(const ProgressFigures& figures) {
  std::vector<Piece> pieces = FigurePieces(figures);
  if (!figures.name.empty()) {
    pieces.front().separator = " ";
    pieces.insert(pieces.begin(), {figures.name, "", 2});
  }
  if (!figures.phase.empty()) {
    pieces.front().separator = " ";
    pieces.insert(pieces.begin(), {figures.phase, "", 0});
  }
  return pieces;
}

std::string Join(const std::vector<Piece>& pieces) {
  std::string line = "sqlimport: ";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) line += pieces[i].separator;
    line += pieces[i].text;
  }
  return line;
}

std::string FitLine(std::vector<Piece> pieces, size_t columns) {
  std::string line = Join(pieces);
  while (line.size() > columns && pieces.size() > 1) {
    const auto first = std::max_element(
        pieces.begin(), pieces.end(),
        [](const Piece& a, const Piece& b) { return a.dropRank < b.dropRank; });
    pieces.erase(first);
    line = Join(pieces);
  }
  if (line.size() > columns) line.resize(columns);
  return line;
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB",
                                       "TiB", "PiB", "EiB"};
  constexpr size_t kLast = sizeof kUnits / sizeof kUnits[0] - 1;
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Chosen after rounding, so 1023.96 KiB shows as 1.0 MiB, not 1024.0 KiB.
  while (std::llround(value * 10) >= 10240 && unit < kLast) {
    value /= 1024;
    ++unit;
  }
  const long long tenths = std::llround(value * 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " +
         kUnits[unit];
}

std::string FormatProgress(const ProgressFigures& figures, size_t width,
                           bool dumb) {
  if (width == 0) width = kUnknownWidth;
  const size_t columns = width - 1;
  std::string out = "\r" + FitLine(Pieces(figures), columns);
  if (dumb) {
    out.resize(columns + 1, ' ');
  } else {
    out += kEraseBelow;
  }
  return out + "\r";
}

std::string EraseSequence(size_t shownWidth, bool dumb) {
  if (dumb) return "\r" + std::string(shownWidth, ' ') + "\r";
  // Below is cleared from the second column on: cleared from the top-left
  // corner, some terminals (tmux) first copy the screen into their
  // scroll-back, the line included.
  return std::string("\r ") + kEraseBelow + "\r" + kEraseToEnd;
}

std::optional<ScriptInput> ScriptInputOf(pid_t pid, dev_t device, ino_t inode) {
  // stat() follows the descriptor to the file it is open on. Until the shell
  // has redirected the script in, its standard input is something else.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/0", static_cast<int>(pid));
  struct stat file {};
  if (stat(path, &file) != 0 || file.st_dev != device || file.st_ino != inode) {
    return std::nullopt;
  }
  ScriptInput input;
  if (S_ISREG(file.st_mode)) input.size = static_cast<uint64_t>(file.st_size);
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo/0", static_cast<int>(pid));
  char text[512];
  if (ReadWholeFile(path, text, sizeof text) <= 0) return std::nullopt;
  // The first line is "pos:\t<offset>".
  if (std::strncmp(text, "pos:", 4) != 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long position = std::strtoull(text + 4, &end, 10);
  if (end == text + 4 || errno != 0) return std::nullopt;
  input.position = static_cast<uint64_t>(position);
  return input;
}

namespace {

bool InForeground() { return tcgetpgrp(STDERR_FILENO) == getpgrp(); }

size_t TerminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// A terminal that does not echo is most likely taking a password.
bool TerminalEchoes() {
  termios settings{};
  return tcgetattr(STDERR_FILENO, &settings) == 0 &&
         (settings.c_lflag & ECHO) != 0;
}

void RecordSample(ProgressState& state, ProgressClock::time_point now,
                  uint64_t position) {
  state.samples[state.sampleNext] = {now, position};
  state.sampleNext = (state.sampleNext + 1) % kProgressSamples;
  state.sampleCount = std::min(state.sampleCount + 1, kProgressSamples);
}

// Over the samples kept: the last few seconds.
std::optional<double> RecentRate(const ProgressState& state) {
  if (state.sampleCount < 2) return std::nullopt;
  const size_t oldestIndex =
      state.sampleCount < kProgressSamples ? 0 : state.sampleNext;
  const ProgressSample& oldest = state.samples[oldestIndex];
  const ProgressSample& newest =
      state.samples[(state.sampleNext + kProgressSamples - 1) %
                    kProgressSamples];
  const double seconds =
      std::chrono::duration<double>(newest.at - oldest.at).count();
  if (seconds <= 0 || newest.position < oldest.position) return std::nullopt;
  return static_cast<double>(newest.position - oldest.position) / seconds;
}

// Nothing while a script the tool can measure has not been read from (the
// client may still be asking for a password on this terminal); the elapsed
// time alone where no position can be had.
std::optional<ProgressFigures> Figures(const ProgressState& state,
                                       ProgressClock::time_point now,
                                       std::optional<uint64_t> position) {
  ProgressFigures figures;
  figures.elapsed = std::chrono::duration<double>(now - state.start).count();
  figures.phase = state.phase;
  figures.name = state.name;
  if (position && *position > 0) {
    figures.done = position;
    figures.total = state.scriptSize;
    figures.bytesPerS = RecentRate(state);
    return figures;
  }
  if (state.scriptSize || !TerminalEchoes()) return std::nullopt;
  return figures;
}

// Whether the terminal takes output within `waitMs`: not while it is paused
// with Ctrl-S, nor while a non-blocking descriptor is full.
bool TerminalTakesOutput(int waitMs) {
  const auto deadline = ProgressClock::now() + milliseconds(waitMs);
  return AwaitWritable(STDERR_FILENO, &deadline, -1) == Writable::kYes;
}

// Never waited for: when the terminal takes no output now (stopped with
// Ctrl-S, or a non-blocking descriptor that is full), the redraw is skipped
// rather than hold up the capture.
void Draw(ProgressState& state, const std::string& bytes) {
  if (!TerminalTakesOutput(0)) return;
  if (write(STDERR_FILENO, bytes.data(), bytes.size()) <= 0) return;
  state.shown = true;
  // Between the two carriage returns; the erase sequence takes up no column.
  const size_t columns = state.dumb ? bytes.size() - 2 : 0;
  state.shownWidth = std::max(state.shownWidth, columns);
}

// Where the first of the readers that has the script as its standard input
// stands in it.
std::optional<ScriptInput> ReaderInput(const ProgressState& state) {
  for (size_t i = 0; i < state.readerCount; ++i) {
    std::optional<ScriptInput> input =
        ScriptInputOf(state.readers[i], state.scriptDevice, state.scriptInode);
    if (input) return input;
  }
  return std::nullopt;
}

// Whether `file` is the terminal the line would be drawn on: the one on
// standard error, or /dev/tty, the controlling terminal, which is the same
// whenever the line is drawn (only in its foreground).
bool IsTheTerminal(const struct stat& file) {
  if (!S_ISCHR(file.st_mode)) return false;
  struct stat terminal {};
  if (fstat(STDERR_FILENO, &terminal) == 0 &&
      terminal.st_rdev == file.st_rdev) {
    return true;
  }
  return stat("/dev/tty", &terminal) == 0 && S_ISCHR(terminal.st_mode) &&
         terminal.st_rdev == file.st_rdev;
}

}  // namespace

ProgressState StartProgress(const std::string& scriptPath,
                            ProgressClock::time_point now) {
  ProgressState state;
  if (scriptPath.empty() || !isatty(STDERR_FILENO) || !InForeground()) {
    return state;
  }
  struct stat script {};
  const bool scriptKnown = stat(scriptPath.c_str(), &script) == 0;
  if (scriptKnown && IsTheTerminal(script)) return state;
  state.on = true;
  const char* term = std::getenv("TERM");
  state.dumb =
      term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
  state.start = now;
  state.nextTick = now + kTick;
  if (scriptKnown) {
    state.scriptKnown = true;
    state.scriptDevice = script.st_dev;
    state.scriptInode = script.st_ino;
    if (S_ISREG(script.st_mode)) {
      state.scriptSize = static_cast<uint64_t>(script.st_size);
    }
  }
  return state;
}

ProgressState StartOwnProgress(const std::string& scriptPath,
                               std::optional<uint64_t> size, std::string phase,
                               ProgressClock::time_point now) {
  ProgressState state = StartProgress(scriptPath, now);
  if (!state.on) return state;
  state.ownCount = true;
  state.scriptSize = size;
  state.phase = std::move(phase);
  state.name = scriptPath;
  return state;
}

int ProgressTimeoutMs(const ProgressState& state,
                      ProgressClock::time_point now) {
  if (!state.on) return -1;
  return MillisecondsUntil(state.nextTick, now);
}

void UpdateProgress(ProgressState& state, ProgressClock::time_point now) {
  if (!state.on || now < state.nextTick) return;
  state.nextTick = now + kTick;
  std::optional<uint64_t> position;
  if (state.ownCount) {
    position = state.ownPosition;
    if (position && *position > 0) RecordSample(state, now, *position);
  } else if (state.scriptKnown) {
    const std::optional<ScriptInput> input = ReaderInput(state);
    if (input) {
      position = input->position;
      if (input->size) state.scriptSize = input->size;
    }
    if (position && *position > 0) RecordSample(state, now, *position);
  }
  if (now - state.start < kFirstShow || !InForeground()) return;
  const std::optional<ProgressFigures> figures = Figures(state, now, position);
  if (!figures) return;
  Draw(state, FormatProgress(*figures, TerminalWidth(), state.dumb));
}

void EraseProgress(ProgressState& state) {
  if (!state.shown) return;
  state.shown = false;
  // A tool moved to the background leaves the terminal alone.
  if (!InForeground()) return;
  // A terminal paused with Ctrl-S gets a short while; then the line stays,
  // rather than hold a tool whose client has ended.
  if (!TerminalTakesOutput(kEraseWaitMs)) return;
  std::string bytes;
  try {
    bytes = EraseSequence(state.shownWidth, state.dumb);
  } catch (const std::bad_alloc&) {
    return;
  }
  const ssize_t written = write(STDERR_FILENO, bytes.data(), bytes.size());
  static_cast<void>(written);
}
