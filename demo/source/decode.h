#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Compressed scripts: which format a script is in, told from its first
// bytes, and a streaming decoder that checks everything the format carries.

enum class Compression { kNone, kGzip, kZstd, kXz, kBzip2 };

// The most bytes CompressionOf() needs to decide.
constexpr size_t kMagicBytes = 10;

// The most memory one decoder may take, whatever the file declares: enough
// for xz -9 (a 64 MiB dictionary) and for zstd's largest default window
// (--long, 128 MiB). A file that needs more is refused as damage.
constexpr uint64_t kDecoderMemoryLimit = uint64_t{128} << 20;

// The format whose magic `bytes` (a script's first bytes) begin with: kNone
// when they begin with none. Nothing when they are a proper prefix of some
// magic and more bytes may follow (`atEnd` false); with `atEnd` true, or
// with kMagicBytes bytes or more, it always decides.
std::optional<Compression> CompressionOf(const unsigned char* bytes,
                                         size_t size, bool atEnd);

// A format's name as users know it ("gzip", "zstd", "xz", "bzip2").
const char* CompressionName(Compression format);

struct DecoderState;

// Holds one decoder's library state, freed when it goes.
struct Decoder {
  DecoderState* state = nullptr;
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();
};

// Readies `decoder` (again, if it was used) for a file in `format`, which
// is not kNone: 0, or ENOMEM when the memory for it can't be had.
int StartDecoder(Decoder& decoder, Compression format);

// What one Decode() call did.
struct DecodeStep {
  size_t consumed = 0;  // input bytes taken
  size_t produced = 0;  // output bytes written
  // The file ended whole: every member, frame or stream complete and
  // checked, and nothing but zero bytes after the last one. Only once
  // `inputEnded` and all of the input taken.
  bool finished = false;
  // Set once, when the file is damaged: what is wrong and where, without
  // the file's name ("unexpected end of compressed data after 41,943,040
  // bytes"). The decoder then takes nothing more.
  std::optional<std::string> damage;
  // ENOMEM when the libraries could not have the memory they needed, which
  // is no fault of the file; the decoder then takes nothing more.
  int failure = 0;
};

// Decodes from `in` into `out`, taking input until `out` is full or `in` is
// used up; `inputEnded`: no byte follows `in`. Allocates nothing beyond
// what the libraries allocate for the file's members themselves.
DecodeStep Decode(Decoder& decoder, const unsigned char* in, size_t inSize,
                  bool inputEnded, unsigned char* out, size_t outSize);
