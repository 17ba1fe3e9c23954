#include "capture.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

constexpr size_t kFirstChunk = size_t{64} << 10;

// Bytes beyond `whole` go round a ring over buffer[head, whole), so the
// newest `whole - head` bytes are always there; `ringPos` marks the oldest.
ssize_t ReadIntoRing(int fd, std::string& buffer, size_t head, size_t ringPos) {
  char* ring = buffer.data() + head;
  const size_t ringSize = buffer.size() - head;
  iovec parts[2] = {{ring + ringPos, ringSize - ringPos}, {ring, ringPos}};
  return readv(fd, parts, ringPos == 0 ? 1 : 2);
}

std::string LeftOutLine(uint64_t count) {
  return "[sqlimport: " + std::to_string(count) +
         " bytes of output left out]\n";
}

}  // namespace

std::string ReadCapture(int fd, size_t whole, size_t head) {
  head = std::min(head, whole);
  std::string buffer;
  // Room for everything kept and the left-out line, reserved once: growing
  // or inserting later would copy the buffer and double its peak memory.
  // Pages that are never written cost nothing.
  buffer.reserve(whole + LeftOutLine(UINT64_MAX).size() + 1);
  size_t used = 0;     // bytes held while nothing is left out
  uint64_t total = 0;  // bytes read in all
  size_t ringPos = 0;
  for (;;) {
    ssize_t got;
    if (used < whole) {
      if (used == buffer.size()) {
        buffer.resize(std::min(whole, std::max(kFirstChunk, 2 * used)));
      }
      got = read(fd, buffer.data() + used, buffer.size() - used);
      if (got > 0) used += static_cast<size_t>(got);
    } else if (head == whole) {
      char sink[kFirstChunk];
      got = read(fd, sink, sizeof sink);
    } else {
      got = ReadIntoRing(fd, buffer, head, ringPos);
      if (got > 0) {
        ringPos = (ringPos + static_cast<size_t>(got)) % (whole - head);
      }
    }
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    total += static_cast<uint64_t>(got);
  }
  buffer.resize(used);
  if (total <= whole) return buffer;

  char* const ring = buffer.data() + head;
  std::rotate(ring, ring + ringPos, buffer.data() + buffer.size());
  std::string line = LeftOutLine(total - whole);
  if (head > 0 && buffer[head - 1] != '\n') line.insert(0, "\n");
  buffer.insert(head, line);
  return buffer;
}
