// libFuzzer target: any bytes, told and decoded as a script would be, must
// end in a decision (the file whole, damaged, or memory wanting) without a
// sanitizer report, and the libraries must ask for no more memory than the
// decoder's bound (scripts/fuzz.sh caps a single allocation a little above
// it). Bytes that begin with no magic are decoded all the same, as each
// format in turn, so that every library meets garbage too.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decode.h"

namespace {

// Buffers from a byte by byte reader up to a pipe's, picked by the size.
constexpr size_t kSizes[] = {1, 7, 512, 65536};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The format once told never changes with more bytes.
  const std::optional<Compression> told = CompressionOf(data, size, true);
  if (!told) Fail("CompressionOf decided nothing at the end");
  for (size_t prefix = 0; prefix <= std::min(size, kMagicBytes); ++prefix) {
    const std::optional<Compression> early = CompressionOf(data, prefix, false);
    if (early && *early != *told) Fail("CompressionOf changed its mind");
  }
  const Compression format =
      *told != Compression::kNone
          ? *told
          : static_cast<Compression>(1 + size % 4);  // each library in turn

  Decoder decoder;
  if (StartDecoder(decoder, format) != 0) return 0;
  static unsigned char out[65536];
  const size_t inChunk = kSizes[size % 4];
  const size_t outChunk = kSizes[size / 4 % 4];
  size_t position = 0;
  for (;;) {
    const size_t given = std::min(inChunk, size - position);
    const bool ended = position + given == size;
    const DecodeStep step =
        Decode(decoder, data + position, given, ended, out, outChunk);
    if (step.consumed > given || step.produced > outChunk) Fail("overrun");
    position += step.consumed;
    if (step.finished || step.damage || step.failure != 0) break;
    if (ended && step.consumed == 0 && step.produced == 0) {
      Fail("no decision at the end of the input");
    }
  }
  return 0;
}
