#include "capture.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t kReadChunk = size_t{64} << 10;
// The first room taken, for the usual few lines of an error.
constexpr size_t kFirstRoom = size_t{4} << 10;
// From here on the next step takes the whole bound at once: doubling would
// copy the buffer more often, and each copy briefly holds old and new.
constexpr size_t kWholeRoomFrom = size_t{1} << 20;
// Room kept spare for the left-out line, so that taking the capture never
// needs memory of its own.
constexpr size_t kLineRoom = 80;

// Where each read lands before it is kept: growing the buffer only by what
// arrived touches no memory ahead of the output. Static, so that reading
// never needs the stack to grow when memory is short.
char scratch[kReadChunk];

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

// The same for bytes already read.
void PutIntoRing(Capture& capture, const char* bytes, size_t count) {
  const size_t ringSize = capture.whole - capture.head;
  if (ringSize == 0) return;
  if (count >= ringSize) {
    bytes += count - ringSize;
    count = ringSize;
  }
  char* ring = capture.buffer.data() + capture.head;
  const size_t first = std::min(count, ringSize - capture.ringPos);
  std::memcpy(ring + capture.ringPos, bytes, first);
  std::memcpy(ring, bytes + first, count - first);
  capture.ringPos = (capture.ringPos + count) % ringSize;
}

// Makes room for `needed` bytes, taking less than the usual step when
// memory is short. False when not even `needed` can be had.
bool Reserve(std::string& buffer, size_t needed, size_t most) {
  const size_t held = buffer.capacity();
  if (held >= needed) return true;
  size_t room =
      held < kWholeRoomFrom ? std::max({2 * held, kFirstRoom, needed}) : most;
  room = std::max(needed, std::min(room, most));
  for (;;) {
    try {
      buffer.reserve(room);
      return true;
    } catch (const std::bad_alloc&) {
      if (room == needed) return false;
      room = std::max(needed, room / 2);
    }
  }
}

// Memory is short: the bound becomes what is held now, half of it head and
// half tail, and nothing more is asked for.
void ShrinkToHeld(Capture& capture) {
  const size_t held = capture.buffer.capacity();
  const size_t room = held > kLineRoom ? held - kLineRoom : 0;
  capture.whole = std::max(capture.used, std::min(capture.whole, room));
  capture.head = std::min(capture.head, capture.whole / 2);
}

// Keeps `count` bytes just read while nothing is left out yet.
void Keep(Capture& capture, const char* bytes, size_t count) {
  if (!Reserve(capture.buffer, capture.used + count + kLineRoom,
               capture.whole + kLineRoom)) {
    ShrinkToHeld(capture);
  }
  const size_t fits = std::min(count, capture.whole - capture.used);
  capture.buffer.append(bytes, fits);
  capture.used += fits;
  if (fits < count) PutIntoRing(capture, bytes + fits, count - fits);
}

}  // namespace

Capture StartCapture(size_t whole, size_t head) {
  Capture capture;
  capture.whole = whole;
  capture.head = std::min(head, whole);
  return capture;
}

ssize_t ReadIntoCapture(Capture& capture, int fd) {
  ssize_t got;
  // Closed, or full with no tail to keep: counted only.
  const bool countOnly = capture.closed || (capture.used >= capture.whole &&
                                            capture.head == capture.whole);
  if (countOnly) {
    got = read(fd, scratch, sizeof scratch);
  } else if (capture.used < capture.whole) {
    got = read(fd, scratch, std::min(kReadChunk, capture.whole - capture.used));
    if (got > 0) Keep(capture, scratch, static_cast<size_t>(got));
  } else {
    got = ReadIntoRing(fd, capture);
  }
  if (got > 0) capture.total += static_cast<uint64_t>(got);
  return got;
}

void CloseCapture(Capture& capture) {
  if (capture.closed) return;
  capture.closed = true;
  capture.leftOutInMiddle = capture.total != capture.used;
}

size_t CopyCaptureTail(const Capture& capture, char* out, size_t size) {
  const char* bytes = capture.buffer.data();
  // Until bytes are left out, they stand in order.
  if (capture.used < capture.whole || capture.head == capture.whole) {
    const size_t count = std::min(size, capture.used);
    std::memcpy(out, bytes + capture.used - count, count);
    return count;
  }
  // The ring's newest bytes end just before its oldest.
  const char* ring = bytes + capture.head;
  const size_t ringSize = capture.whole - capture.head;
  const size_t count = std::min(size, ringSize);
  const size_t end = capture.ringPos;
  const size_t fromEnd = std::min(count, end);
  const size_t fromTop = count - fromEnd;
  std::memcpy(out, ring + ringSize - fromTop, fromTop);
  std::memcpy(out + fromTop, ring + end - fromEnd, fromEnd);
  return count;
}

void ReleaseCapture(Capture& capture) {
  std::string().swap(capture.buffer);
  capture.whole = capture.head = capture.used = capture.ringPos = 0;
}

std::string TakeCapture(Capture& capture) {
  std::string buffer = std::move(capture.buffer);
  if (capture.total == capture.used) return buffer;

  // Left out only after the capture closed: the line goes at the end.
  const bool inMiddle = !capture.closed || capture.leftOutInMiddle;
  const size_t at = inMiddle ? capture.head : buffer.size();
  if (inMiddle) {
    char* const ring = buffer.data() + capture.head;
    std::rotate(ring, ring + capture.ringPos, buffer.data() + buffer.size());
  }
  const bool lineBreak = at > 0 && buffer[at - 1] != '\n';
  char line[kLineRoom];
  const int length =
      std::snprintf(line, sizeof line,
                    "%s[sqlimport: %" PRIu64 " bytes of output left out]\n",
                    lineBreak ? "\n" : "", capture.total - capture.used);
  // Fits in the room kept for it, unless not even that could be had.
  try {
    buffer.insert(at, line, static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
  }
  return buffer;
}
