#include "capture.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr size_t kFirstChunk = size_t{64} << 10;

// Bytes beyond `whole` go round a ring over buffer[head, whole), so the
// newest `whole - head` bytes are always there.
ssize_t ReadIntoRing(int fd, Capture& capture) {
  char* ring = capture.buffer.data() + capture.head;
  const size_t ringSize = capture.buffer.size() - capture.head;
  const size_t pos = capture.ringPos;
  iovec parts[2] = {{ring + pos, ringSize - pos}, {ring, pos}};
  const ssize_t got = readv(fd, parts, pos == 0 ? 1 : 2);
  if (got > 0) capture.ringPos = (pos + static_cast<size_t>(got)) % ringSize;
  return got;
}

std::string LeftOutLine(uint64_t count) {
  return "[sqlimport: " + std::to_string(count) +
         " bytes of output left out]\n";
}

}  // namespace

Capture StartCapture(size_t whole, size_t head) {
  Capture capture;
  capture.whole = whole;
  capture.head = std::min(head, whole);
  // Room for everything kept and the left-out line, reserved once: growing
  // or inserting later would copy the buffer and double its peak memory.
  // Pages that are never written cost nothing.
  capture.buffer.reserve(whole + LeftOutLine(UINT64_MAX).size() + 1);
  return capture;
}

ssize_t ReadIntoCapture(Capture& capture, int fd) {
  ssize_t got;
  if (capture.used < capture.whole) {
    std::string& buffer = capture.buffer;
    if (capture.used == buffer.size()) {
      buffer.resize(
          std::min(capture.whole, std::max(kFirstChunk, 2 * capture.used)));
    }
    got = read(fd, buffer.data() + capture.used, buffer.size() - capture.used);
    if (got > 0) capture.used += static_cast<size_t>(got);
  } else if (capture.head == capture.whole) {
    char sink[kFirstChunk];
    got = read(fd, sink, sizeof sink);
  } else {
    got = ReadIntoRing(fd, capture);
  }
  if (got > 0) capture.total += static_cast<uint64_t>(got);
  return got;
}

std::string TakeCapture(Capture& capture) {
  std::string buffer = std::move(capture.buffer);
  buffer.resize(capture.used);
  if (capture.total <= capture.whole) return buffer;

  char* const ring = buffer.data() + capture.head;
  std::rotate(ring, ring + capture.ringPos, buffer.data() + buffer.size());
  std::string line = LeftOutLine(capture.total - capture.whole);
  if (capture.head > 0 && buffer[capture.head - 1] != '\n') {
    line.insert(0, "\n");
  }
  buffer.insert(capture.head, line);
  return buffer;
}
