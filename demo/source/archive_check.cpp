#include "archive_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "decode_buffers.h"
#include "signals.h"

namespace {

void Tick(ProgressState& progress, uint64_t position) {
  if (!progress.on) return;
  progress.ownPosition = position;
  try {
    UpdateProgress(progress, ProgressClock::now());
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

ArchiveCheck CheckArchive(int fd, Compression format, ProgressState& progress) {
  ArchiveCheck check;
  Decoder decoder;
  check.error = StartDecoder(decoder, format);
  if (check.error != 0) return check;
  unsigned char* const in = CompressedBuffer();
  unsigned char* const out = DecodedBuffer();
  uint64_t offset = 0;
  for (;;) {
    if (StopSignal() != 0) {
      check.stopped = true;
      return check;
    }
    const ssize_t got =
        pread(fd, in, kCompressedChunk, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      check.error = errno;
      return check;
    }
    const bool ended = got == 0;
    size_t used = 0;
    // Until the chunk is used up: the decoder stops at a full output.
    do {
      const DecodeStep step =
          Decode(decoder, in + used, static_cast<size_t>(got) - used, ended,
                 out, kDecodedChunk);
      used += step.consumed;
      if (step.failure != 0) {
        check.error = step.failure;
        return check;
      }
      if (step.damage) {
        check.damage = step.damage;
        return check;
      }
      if (step.finished) return check;
      if (step.consumed == 0 && step.produced == 0) break;
    } while (used < static_cast<size_t>(got) || ended);
    offset += used;
    Tick(progress, offset);
    // A decoder that takes nothing of a fresh chunk and says nothing of it
    // can't go on; it has said what is wrong by the end of the input.
    if (used == 0 && ended) {
      check.damage = "unexpected end of compressed data";
      return check;
    }
  }
}
