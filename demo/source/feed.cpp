#include "feed.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "decode_buffers.h"

namespace {

// Without the memory for its words, the damage is still a damage.
void Damaged(Feed& feed, const char* what, const char* detail = "") {
  feed.state = FeedState::kDamaged;
  try {
    feed.damage = std::string(what) + detail;
  } catch (const std::bad_alloc&) {
    feed.damage.reset();
  }
}

// A step writes at most this much before the wait loop looks at
// everything else again.
constexpr uint64_t kMostPerStep = uint64_t{4} << 20;

// Decoded bytes are written until the pipe is full. False when the step
// must end: the pipe is full, or the client or the write failed.
bool Flush(Feed& feed, uint64_t& budget) {
  unsigned char* const out = DecodedBuffer();
  while (feed.outStart < feed.outEnd) {
    const ssize_t sent =
        write(feed.sink.fd, out + feed.outStart, feed.outEnd - feed.outStart);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) return false;
    if (sent < 0 && errno == EPIPE) {
      feed.state = FeedState::kClientGone;
      CloseSink(feed);
      return false;
    }
    if (sent < 0) {
      // The client must not get an end of input: it would run what it
      // holds of a statement.
      Damaged(feed,
              "cannot write the script to the client: ", std::strerror(errno));
      return false;
    }
    feed.outStart += static_cast<size_t>(sent);
    feed.written += static_cast<uint64_t>(sent);
    budget -= std::min(budget, static_cast<uint64_t>(sent));
  }
  feed.outStart = feed.outEnd = 0;
  return budget > 0;
}

// More of the compressed script into its buffer. False when none can be
// had now (a pipe with nothing in it) or the read failed.
bool Refill(Feed& feed) {
  unsigned char* const in = CompressedBuffer();
  if (feed.inStart > 0) {
    std::memmove(in, in + feed.inStart, feed.inEnd - feed.inStart);
    feed.inEnd -= feed.inStart;
    feed.inStart = 0;
  }
  // A decoder that takes nothing of a full buffer can't be fed more.
  if (feed.inEnd == kCompressedChunk) {
    Damaged(feed, "the decoder took no more of it");
    return false;
  }
  for (;;) {
    const ssize_t got =
        feed.sourceIsPipe
            ? read(feed.source, in + feed.inEnd, kCompressedChunk - feed.inEnd)
            : pread(feed.source, in + feed.inEnd, kCompressedChunk - feed.inEnd,
                    static_cast<off_t>(feed.sourceOffset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return false;
    if (got < 0) {
      Damaged(feed, "cannot read it: ", std::strerror(errno));
      return false;
    }
    if (got == 0) feed.sourceEnded = true;
    feed.inEnd += static_cast<size_t>(got);
    feed.sourceOffset += static_cast<uint64_t>(got);
    return true;
  }
}

// Decodes what the input buffer holds into the empty output buffer. False
// when nothing more can be decoded now.
bool DecodeSome(Feed& feed) {
  DecodeStep step = Decode(feed.decoder, CompressedBuffer() + feed.inStart,
                           feed.inEnd - feed.inStart, feed.sourceEnded,
                           DecodedBuffer(), kDecodedChunk);
  feed.inStart += step.consumed;
  if (step.failure != 0) {
    // The client must not have an end of input here either.
    Damaged(feed, "cannot decode it: ", std::strerror(step.failure));
    return false;
  }
  if (step.damage) {
    // What the step decoded with the damage is not given to the client.
    feed.state = FeedState::kDamaged;
    feed.damage = std::move(step.damage);
    return false;
  }
  feed.outEnd = step.produced;
  if (step.finished && step.produced == 0) {
    feed.state = FeedState::kDone;
    return false;
  }
  return step.consumed > 0 || step.produced > 0;
}

}  // namespace

int StartFeed(Feed& feed, int source, bool sourceIsPipe, Compression format,
              UniqueFd sink) {
  feed.on = true;
  feed.source = source;
  feed.sourceIsPipe = sourceIsPipe;
  feed.sink = std::move(sink);
  const int flags = fcntl(feed.sink.fd, F_GETFL);
  if (flags < 0 || fcntl(feed.sink.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return errno;
  }
  return StartDecoder(feed.decoder, format);
}

void FeedPollFds(const Feed& feed, pollfd* source, pollfd* sink) {
  *source = {-1, POLLIN, 0};
  *sink = {-1, POLLOUT, 0};
  if (!feed.on || feed.state != FeedState::kFeeding) return;
  if (feed.outStart < feed.outEnd) {
    sink->fd = feed.sink.fd;
  } else if (feed.sourceIsPipe && !feed.sourceEnded) {
    source->fd = feed.source;
  }
}

bool AdvanceFeed(Feed& feed) {
  uint64_t budget = kMostPerStep;
  while (feed.on && feed.state == FeedState::kFeeding) {
    if (!Flush(feed, budget))
      return feed.state == FeedState::kFeeding && budget == 0;
    if (DecodeSome(feed)) continue;
    if (feed.state != FeedState::kFeeding) return false;
    // The decoder wants more than the buffer holds.
    if (feed.sourceEnded) {
      // Only a decoder that says neither finished nor damaged gets here.
      Damaged(feed, "unexpected end of compressed data");
      return false;
    }
    if (!Refill(feed)) return false;
  }
  return false;
}

void HoldFeed(Feed& feed) {
  if (feed.on && feed.state == FeedState::kFeeding) {
    feed.state = FeedState::kHeld;
  }
}

uint64_t ClientTook(const Feed& feed) {
  int held = 0;
  if (feed.sink.fd < 0) return feed.tookAtClose;
  if (ioctl(feed.sink.fd, FIONREAD, &held) != 0) return feed.written;
  return feed.written - std::min(feed.written, static_cast<uint64_t>(held));
}

void CloseSink(Feed& feed) {
  if (feed.sink.fd < 0) return;
  feed.tookAtClose = ClientTook(feed);
  feed.sink.Reset();
}
