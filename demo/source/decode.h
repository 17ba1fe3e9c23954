#pragma once

#include <cstddef>
#include <optional>
#include <string>

// TEMPORARY interface stub, replaced by the decoder branch.
enum class Compression { kNone, kGzip, kZstd, kXz, kBzip2 };
constexpr size_t kMagicBytes = 10;
std::optional<Compression> CompressionOf(const unsigned char* bytes,
                                         size_t size, bool atEnd);
struct DecoderState;
struct Decoder {
  DecoderState* state = nullptr;
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();
};
int StartDecoder(Decoder& decoder, Compression format);
struct DecodeStep {
  size_t consumed = 0;
  size_t produced = 0;
  bool finished = false;
  std::optional<std::string> damage;
};
DecodeStep Decode(Decoder& decoder, const unsigned char* in, size_t inSize,
                  bool inputEnded, unsigned char* out, size_t outSize);
