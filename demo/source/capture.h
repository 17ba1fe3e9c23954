#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kCaptureWhole = size_t{8} << 20;
constexpr size_t kCaptureHead = size_t{4} << 20;

// Output kept as it is read. Up to `whole` bytes are kept as they came;
// beyond that the first `head` bytes and the last `whole - head` bytes are
// kept, with one line between them saying how many bytes were left out.
// Memory is taken only as output arrives and stays at about `whole` bytes
// whatever the amount read. Nothing here throws: when memory runs short,
// the bound shrinks to what is held (half head, half tail) and the left-out
// line counts what that leaves out.
struct Capture {
  std::string buffer;
  size_t whole = kCaptureWhole;
  size_t head = kCaptureHead;
  size_t used = 0;               // bytes held, `whole` once bytes are left out
  uint64_t total = 0;            // bytes read in all
  size_t ringPos = 0;            // the oldest byte of the ring past `head`
  bool closed = false;           // see CloseCapture()
  bool leftOutInMiddle = false;  // bytes were left out before it closed
};

// Takes no memory yet.
Capture StartCapture(size_t whole = kCaptureWhole, size_t head = kCaptureHead);

// One read() from `fd` straight into the capture: what read() returned
// (0 at the end, -1 with errno set).
ssize_t ReadIntoCapture(Capture& capture, int fd);

// From now on output is read and counted but not kept: what is held stays
// the last of the output the report shows in full, and what comes after
// is counted in the left-out line, at its end (or in the middle, with what
// was left out there).
void CloseCapture(Capture& capture);

// Copies the newest bytes kept, at most `size`, into `out`, oldest first;
// returns how many.
size_t CopyCaptureTail(const Capture& capture, char* out, size_t size);

// Gives back the memory held: everything read counts as left out.
void ReleaseCapture(Capture& capture);

// The bytes kept, with the left-out line where bytes were left out.
std::string TakeCapture(Capture& capture);
