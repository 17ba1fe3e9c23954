#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Small files of /proc, read whole before anything is parsed: a list or a
// line cut by a short or failed read is never taken for the whole. No
// allocation, so that a stop works however short memory is.

// Reads `fd` to its end into `text` (at most `size - 1` bytes) and ends it
// with a NUL. Returns the length, or -1 when a read failed or the file does
// not fit (then nothing in `text` may be used).
ssize_t ReadWhole(int fd, char* text, size_t size);

// The same for the file at `path`.
ssize_t ReadWholeFile(const char* path, char* text, size_t size);

// The next decimal number in `text` at or after `*at`, skipping anything
// else before it; moves `*at` past it. False at the end.
bool NextNumber(const char* text, size_t length, size_t* at, uint64_t* value);

// What /proc/PID/stat says of a process: its state letter, its parent, its
// controlling terminal (0 for none), when it started (in clock ticks since
// boot; with the pid, the process's identity) and, for a zombie, its wait
// status as its parent would get it (`hasExitCode` false on kernels that
// don't show it). False when it can't be read.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  uint64_t terminal = 0;
  uint64_t start = 0;
  bool hasExitCode = false;
  int exitCode = 0;
};
bool ReadProcessStat(pid_t procPid, ProcessStat* stat);
// The same from a stat file's path ("/proc/self/stat").
bool ReadStatFile(const char* path, ProcessStat* stat);

// The signals a process ignores and catches (bit N - 1 for signal N), from
// the SigIgn and SigCgt lines of its status file ("/proc/self/status",
// "/proc/PID/status"). False when it can't be read.
struct SignalDispositions {
  uint64_t ignored = 0;
  uint64_t caught = 0;
};
bool ReadSignalDispositions(const char* statusPath,
                            SignalDispositions* dispositions);

// Whether a process waits for input: it is blocked reading its standard
// input, as its syscall file shows (which the kernel may keep from the
// tool: then kUnknown, as where the process is gone).
enum class InputWait { kWaiting, kBusy, kUnknown };
InputWait WaitsForInput(pid_t procPid);
