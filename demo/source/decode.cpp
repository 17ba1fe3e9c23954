#include "decode.h"

#include <bzlib.h>
#include <lzma.h>
#define ZLIB_CONST
#include <zlib.h>
// ZSTD_getFrameHeader(), to say how large a refused frame's window is.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "progress.h"
#include "text.h"

namespace {

// --- Telling the format ---

struct ByteRange {
  unsigned char low;
  unsigned char high;
};

struct Magic {
  Compression format;
  size_t size;
  ByteRange bytes[kMagicBytes];
};

// zstd's skippable frames carry any of 16 magics; bzip2's header is
// followed by the magic of its first block or, for an empty stream, of its
// end, which sets it apart from text that happens to start "BZh9".
constexpr Magic kMagics[] = {
    {Compression::kGzip, 3, {{0x1f, 0x1f}, {0x8b, 0x8b}, {0x08, 0x08}}},
    {Compression::kZstd,
     4,
     {{0x28, 0x28}, {0xb5, 0xb5}, {0x2f, 0x2f}, {0xfd, 0xfd}}},
    {Compression::kZstd,
     4,
     {{0x50, 0x5f}, {0x2a, 0x2a}, {0x4d, 0x4d}, {0x18, 0x18}}},
    {Compression::kXz,
     6,
     {{0xfd, 0xfd},
      {0x37, 0x37},
      {0x7a, 0x7a},
      {0x58, 0x58},
      {0x5a, 0x5a},
      {0x00, 0x00}}},
    {Compression::kBzip2,
     10,
     {{'B', 'B'},
      {'Z', 'Z'},
      {'h', 'h'},
      {'1', '9'},
      {0x31, 0x31},
      {0x41, 0x41},
      {0x59, 0x59},
      {0x26, 0x26},
      {0x53, 0x53},
      {0x59, 0x59}}},
    {Compression::kBzip2,
     10,
     {{'B', 'B'},
      {'Z', 'Z'},
      {'h', 'h'},
      {'1', '9'},
      {0x17, 0x17},
      {0x72, 0x72},
      {0x45, 0x45},
      {0x38, 0x38},
      {0x50, 0x50},
      {0x90, 0x90}}},
};

enum class MagicMatch { kNo, kPrefix, kWhole };

MagicMatch MatchOf(const Magic& magic, const unsigned char* bytes,
                   size_t size) {
  const size_t compared = std::min(size, magic.size);
  for (size_t i = 0; i < compared; ++i) {
    if (bytes[i] < magic.bytes[i].low || bytes[i] > magic.bytes[i].high) {
      return MagicMatch::kNo;
    }
  }
  return size >= magic.size ? MagicMatch::kWhole : MagicMatch::kPrefix;
}

// How far `bytes` go along some magic of `format`.
MagicMatch FormatMatch(Compression format, const unsigned char* bytes,
                       size_t size) {
  MagicMatch best = MagicMatch::kNo;
  for (const Magic& magic : kMagics) {
    if (magic.format != format) continue;
    best = std::max(best, MatchOf(magic, bytes, size));
  }
  return best;
}

// --- The decoder's state ---

// log2 of the memory bound: zstd's largest window it lets through.
constexpr int Log2(uint64_t value) {
  return value <= 1 ? 0 : 1 + Log2(value / 2);
}
constexpr int kZstdWindowLogMax = Log2(kDecoderMemoryLimit);
static_assert(uint64_t{1} << kZstdWindowLogMax == kDecoderMemoryLimit,
              "zstd bounds its window by a power of two");

enum class Phase {
  kMember,   // inside a member (gzip), frame (zstd) or stream (xz, bzip2)
  kBetween,  // right after one
  kPadding,  // in the zero bytes after the last one
  kStopped,  // finished, damaged or failed: takes nothing more
};

}  // namespace

struct DecoderState {
  Compression format = Compression::kNone;
  Phase phase = Phase::kMember;
  bool firstMember = true;
  uint64_t offset = 0;       // input bytes taken so far
  uint64_t memberStart = 0;  // where the current member began
  // The current member's first bytes as the library took them: its magic,
  // and the zstd frame header a refusal describes.
  unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX] = {};
  size_t headSize = 0;

  z_stream zlib{};
  bool zlibReady = false;
  ZSTD_DCtx* zstd = nullptr;
  lzma_stream lzma = LZMA_STREAM_INIT;
  bz_stream bzip2{};
  bool bzip2Ready = false;

  DecoderState() = default;
  DecoderState(const DecoderState&) = delete;
  DecoderState& operator=(const DecoderState&) = delete;
  ~DecoderState() {
    if (zlibReady) inflateEnd(&zlib);
    ZSTD_freeDCtx(zstd);
    lzma_end(&lzma);
    if (bzip2Ready) BZ2_bzDecompressEnd(&bzip2);
  }
};

namespace {

// Readies the library for a member: 0, ENOMEM, or EINVAL for a library that
// refuses settings it should take.
int StartXz(DecoderState& state) {
  lzma_mt options{};
  // Without LZMA_CONCATENATED the decoder stops at each stream's end, so
  // that what follows is judged here as for the other formats.
  options.flags = LZMA_TELL_UNSUPPORTED_CHECK;
  options.threads = std::max(lzma_cputhreads(), uint32_t{1});
  // Block until the input is used up or the output is full.
  options.timeout = 0;
  options.memlimit_threading = kDecoderMemoryLimit;
  options.memlimit_stop = kDecoderMemoryLimit;
  switch (lzma_stream_decoder_mt(&state.lzma, &options)) {
    case LZMA_OK:
      return 0;
    case LZMA_MEM_ERROR:
      return ENOMEM;
    default:
      return EINVAL;
  }
}

int StartBzip2(DecoderState& state) {
  if (state.bzip2Ready) {
    BZ2_bzDecompressEnd(&state.bzip2);
    state.bzip2Ready = false;
  }
  state.bzip2 = bz_stream{};
  // Not the small mode: that takes half the memory at half the speed.
  switch (BZ2_bzDecompressInit(&state.bzip2, 0, 0)) {
    case BZ_OK:
      state.bzip2Ready = true;
      return 0;
    case BZ_MEM_ERROR:
      return ENOMEM;
    default:
      return EINVAL;
  }
}

int StartFirstMember(DecoderState& state) {
  switch (state.format) {
    case Compression::kGzip:
      // 15 + 16: the largest window, and the gzip wrapper alone.
      switch (inflateInit2(&state.zlib, 15 + 16)) {
        case Z_OK:
          state.zlibReady = true;
          return 0;
        case Z_MEM_ERROR:
          return ENOMEM;
        default:
          return EINVAL;
      }
    case Compression::kZstd:
      state.zstd = ZSTD_createDCtx();
      if (state.zstd == nullptr) return ENOMEM;
      if (ZSTD_isError(ZSTD_DCtx_setParameter(state.zstd, ZSTD_d_windowLogMax,
                                              kZstdWindowLogMax))) {
        return EINVAL;
      }
      return 0;
    case Compression::kXz:
      return StartXz(state);
    case Compression::kBzip2:
      return StartBzip2(state);
    case Compression::kNone:
      break;
  }
  return EINVAL;
}

// A member after the first: zlib and bzip2 start over, zstd goes on by
// itself, and liblzma takes one stream per start.
int StartNextMember(DecoderState& state) {
  switch (state.format) {
    case Compression::kGzip:
      return inflateReset(&state.zlib) == Z_OK ? 0 : EINVAL;
    case Compression::kZstd:
      return 0;
    case Compression::kXz:
      return StartXz(state);
    case Compression::kBzip2:
      return StartBzip2(state);
    case Compression::kNone:
      break;
  }
  return EINVAL;
}

// --- One call into a library ---

enum class Outcome {
  kGoing,     // wants more input or more room
  kEnded,     // the member ended, checked
  kDamaged,   // `words` says what the library found
  kTooLarge,  // needs more memory than the bound: `needs` bytes, 0 unknown
  kNoMemory,  // the library's allocation failed
};

struct LibraryStep {
  size_t consumed = 0;
  size_t produced = 0;
  Outcome outcome = Outcome::kGoing;
  const char* words = nullptr;
  uint64_t needs = 0;
};

// zlib and libbz2 count in unsigned int.
unsigned int Clamped(size_t size) {
  return static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX));
}

LibraryStep InflateStep(z_stream& zlib, const unsigned char* in, size_t inSize,
                        unsigned char* out, size_t outSize) {
  zlib.next_in = in;
  zlib.avail_in = Clamped(inSize);
  zlib.next_out = out;
  zlib.avail_out = Clamped(outSize);
  const unsigned int inGiven = zlib.avail_in;
  const unsigned int outGiven = zlib.avail_out;
  const int result = inflate(&zlib, Z_NO_FLUSH);
  LibraryStep step;
  step.consumed = inGiven - zlib.avail_in;
  step.produced = outGiven - zlib.avail_out;
  switch (result) {
    case Z_OK:
    case Z_BUF_ERROR:  // no progress possible: more input or room needed
      break;
    case Z_STREAM_END:
      step.outcome = Outcome::kEnded;
      break;
    case Z_MEM_ERROR:
      step.outcome = Outcome::kNoMemory;
      break;
    case Z_NEED_DICT:
      step.outcome = Outcome::kDamaged;
      step.words = "needs a preset dictionary";
      break;
    default:
      step.outcome = Outcome::kDamaged;
      step.words = zlib.msg != nullptr ? zlib.msg : "invalid data";
      break;
  }
  return step;
}

// The window the frame declares whose first bytes are the member's head
// taken so far and then `in`; 0 when they don't hold the whole header.
uint64_t ZstdWindowOf(const DecoderState& state, const unsigned char* in,
                      size_t inSize) {
  unsigned char bytes[sizeof state.head];
  std::memcpy(bytes, state.head, state.headSize);
  const size_t added = std::min(inSize, sizeof bytes - state.headSize);
  std::memcpy(bytes + state.headSize, in, added);
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, bytes, state.headSize + added) != 0) {
    return 0;
  }
  return header.windowSize;
}

LibraryStep ZstdStep(DecoderState& state, const unsigned char* in,
                     size_t inSize, void* out, size_t outSize) {
  ZSTD_inBuffer input{in, inSize, 0};
  ZSTD_outBuffer output{out, outSize, 0};
  const size_t result = ZSTD_decompressStream(state.zstd, &output, &input);
  LibraryStep step;
  step.consumed = input.pos;
  step.produced = output.pos;
  if (!ZSTD_isError(result)) {
    // 0: the frame is decoded, checked and all of it handed out.
    if (result == 0) step.outcome = Outcome::kEnded;
    return step;
  }
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_memory_allocation:
      step.outcome = Outcome::kNoMemory;
      break;
    case ZSTD_error_frameParameter_windowTooLarge:
      step.outcome = Outcome::kTooLarge;
      // The call that fails takes nothing, header bytes included.
      step.needs = ZstdWindowOf(state, in, inSize);
      break;
    default:
      step.outcome = Outcome::kDamaged;
      step.words = ZSTD_getErrorName(result);
      break;
  }
  return step;
}

LibraryStep XzStep(lzma_stream& lzma, const unsigned char* in, size_t inSize,
                   bool inputEnded, unsigned char* out, size_t outSize) {
  lzma.next_in = in;
  lzma.avail_in = inSize;
  lzma.next_out = out;
  lzma.avail_out = outSize;
  // LZMA_FINISH lets the threaded decoder tell a cut file at once.
  const lzma_ret result = lzma_code(&lzma, inputEnded ? LZMA_FINISH : LZMA_RUN);
  LibraryStep step;
  step.consumed = inSize - lzma.avail_in;
  step.produced = outSize - lzma.avail_out;
  step.outcome = Outcome::kDamaged;
  // xz's own words for each.
  switch (result) {
    case LZMA_OK:
    case LZMA_BUF_ERROR:  // no progress possible: more input or room needed
      step.outcome = Outcome::kGoing;
      break;
    case LZMA_STREAM_END:
      step.outcome = Outcome::kEnded;
      break;
    case LZMA_MEM_ERROR:
      step.outcome = Outcome::kNoMemory;
      break;
    case LZMA_MEMLIMIT_ERROR:
      step.outcome = Outcome::kTooLarge;
      // The single-threaded decoder tells what the stream needs; the
      // threaded one (liblzma 5.4) tells what it uses, which says nothing.
      step.needs = lzma_memusage(&lzma);
      if (step.needs <= kDecoderMemoryLimit) step.needs = 0;
      break;
    case LZMA_FORMAT_ERROR:
      step.words = "file format not recognized";
      break;
    case LZMA_OPTIONS_ERROR:
      step.words = "unsupported options";
      break;
    case LZMA_DATA_ERROR:
      step.words = "compressed data is corrupt";
      break;
    case LZMA_UNSUPPORTED_CHECK:
      step.words = "unsupported type of integrity check";
      break;
    default:
      step.words = "internal error";
      break;
  }
  return step;
}

LibraryStep Bzip2Step(bz_stream& bzip2, const unsigned char* in, size_t inSize,
                      unsigned char* out, size_t outSize) {
  // libbz2 does not write through next_in.
  bzip2.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  bzip2.avail_in = Clamped(inSize);
  bzip2.next_out = reinterpret_cast<char*>(out);
  bzip2.avail_out = Clamped(outSize);
  const unsigned int inGiven = bzip2.avail_in;
  const unsigned int outGiven = bzip2.avail_out;
  const int result = BZ2_bzDecompress(&bzip2);
  LibraryStep step;
  step.consumed = inGiven - bzip2.avail_in;
  step.produced = outGiven - bzip2.avail_out;
  step.outcome = Outcome::kDamaged;
  // bzip2's own words for each.
  switch (result) {
    case BZ_OK:
      step.outcome = Outcome::kGoing;
      break;
    case BZ_STREAM_END:
      step.outcome = Outcome::kEnded;
      break;
    case BZ_MEM_ERROR:
      step.outcome = Outcome::kNoMemory;
      break;
    case BZ_DATA_ERROR:
      step.words = "data integrity (CRC) error in data";
      break;
    case BZ_DATA_ERROR_MAGIC:
      step.words = "bad magic number";
      break;
    default:
      step.words = "internal error";
      break;
  }
  return step;
}

LibraryStep LibraryDecode(DecoderState& state, const unsigned char* in,
                          size_t inSize, bool inputEnded, unsigned char* out,
                          size_t outSize) {
  switch (state.format) {
    case Compression::kGzip:
      return InflateStep(state.zlib, in, inSize, out, outSize);
    case Compression::kZstd:
      return ZstdStep(state, in, inSize, out, outSize);
    case Compression::kXz:
      return XzStep(state.lzma, in, inSize, inputEnded, out, outSize);
    case Compression::kBzip2:
      return Bzip2Step(state.bzip2, in, inSize, out, outSize);
    case Compression::kNone:
      break;
  }
  LibraryStep step;
  step.outcome = Outcome::kDamaged;
  step.words = "internal error";
  return step;
}

// --- The reports ---

std::string Bound() {
  return std::to_string(kDecoderMemoryLimit >> 20) + " MiB";
}

// What the library says a refused member needs: zstd the window its
// frame declares, liblzma the memory its stream would take.
std::string TooLargeDetail(Compression format, uint64_t needs) {
  if (needs == 0) return "";
  if (format == Compression::kZstd) {
    return " (zstd window of " + FormatBytes(needs) + ")";
  }
  return std::string(" (") + CompressionName(format) + " needs " +
         FormatBytes(needs) + ")";
}

// Stops the decoder with the damage `make` describes; a message that can't
// be had for want of memory is reported as that.
template <typename Make>
void Stop(DecoderState& state, DecodeStep& step, Make make) {
  state.phase = Phase::kStopped;
  try {
    step.damage = make();
  } catch (const std::bad_alloc&) {
    step.failure = ENOMEM;
  }
}

void StopCut(DecoderState& state, DecodeStep& step) {
  Stop(state, step, [&] {
    return "unexpected end of compressed data after " +
           GroupedDigits(state.offset) + " bytes";
  });
}

void StopTrailing(DecoderState& state, DecodeStep& step, uint64_t at) {
  Stop(state, step, [&] {
    return "unexpected data after the compressed data at byte " +
           GroupedDigits(at);
  });
}

// --- The phases ---

// Whether a member after the first begins with its format's magic, as far
// as it and `rest` go. Anything else after a whole member is not part of
// the file's compressed data.
bool NextMagicFits(const DecoderState& state, const unsigned char* rest,
                   size_t restSize) {
  if (state.firstMember || state.headSize >= kMagicBytes) return true;
  unsigned char bytes[kMagicBytes];
  std::memcpy(bytes, state.head, state.headSize);
  const size_t added = std::min(restSize, kMagicBytes - state.headSize);
  std::memcpy(bytes + state.headSize, rest, added);
  return FormatMatch(state.format, bytes, state.headSize + added) !=
         MagicMatch::kNo;
}

void KeepHead(DecoderState& state, const unsigned char* taken, size_t size) {
  const size_t kept = std::min(size, sizeof state.head - state.headSize);
  std::memcpy(state.head + state.headSize, taken, kept);
  state.headSize += kept;
}

// Decodes inside a member; false when the call is over.
bool DecodeMember(DecoderState& state, DecodeStep& step,
                  const unsigned char* in, size_t inSize, bool inputEnded,
                  unsigned char* out, size_t outSize) {
  const unsigned char* rest = in + step.consumed;
  const size_t restSize = inSize - step.consumed;
  if (!NextMagicFits(state, rest, restSize)) {
    StopTrailing(state, step, state.memberStart);
    return false;
  }
  const LibraryStep library =
      LibraryDecode(state, rest, restSize, inputEnded, out + step.produced,
                    outSize - step.produced);
  KeepHead(state, rest, library.consumed);
  step.consumed += library.consumed;
  step.produced += library.produced;
  state.offset += library.consumed;
  switch (library.outcome) {
    case Outcome::kEnded:
      state.phase = Phase::kBetween;
      return true;
    case Outcome::kDamaged:
      Stop(state, step, [&] {
        return "damaged compressed data at byte " +
               GroupedDigits(state.offset) + " (" + library.words + ")";
      });
      return false;
    case Outcome::kTooLarge:
      Stop(state, step, [&] {
        // Where the member that asks for it begins: the libraries stop at
        // different points of its header.
        return "needs more than " + Bound() + " of memory to decode" +
               TooLargeDetail(state.format, library.needs) + " at byte " +
               GroupedDigits(state.memberStart);
      });
      return false;
    case Outcome::kNoMemory:
      state.phase = Phase::kStopped;
      step.failure = ENOMEM;
      return false;
    case Outcome::kGoing:
      break;
  }
  if (step.produced == outSize) return false;
  // All the input taken: the call is over, so that the next input comes at
  // once. liblzma's threaded decoder, asked again with none, would wait
  // for output, and would not read ahead to the next block's thread.
  if (step.consumed == inSize && !inputEnded) return false;
  if (library.consumed > 0 || library.produced > 0) return true;
  // No progress with room to write: the library waits for input.
  if (step.consumed == inSize && inputEnded) StopCut(state, step);
  return false;
}

// Right after a member: the end, zero padding, or the next member.
bool DecodeBetween(DecoderState& state, DecodeStep& step,
                   const unsigned char* in, size_t inSize, bool inputEnded) {
  if (step.consumed == inSize) {
    if (inputEnded) {
      state.phase = Phase::kStopped;
      step.finished = true;
    }
    return false;
  }
  if (in[step.consumed] == 0) {
    state.phase = Phase::kPadding;
    return true;
  }
  const int error = StartNextMember(state);
  if (error != 0) {
    state.phase = Phase::kStopped;
    step.failure = error;
    return false;
  }
  state.phase = Phase::kMember;
  state.firstMember = false;
  state.memberStart = state.offset;
  state.headSize = 0;
  return true;
}

// Zero bytes up to the end of the input are padding, as tape and block
// devices leave it.
bool DecodePadding(DecoderState& state, DecodeStep& step,
                   const unsigned char* in, size_t inSize, bool inputEnded) {
  const unsigned char* rest = in + step.consumed;
  const unsigned char* end = in + inSize;
  const unsigned char* data =
      std::find_if(rest, end, [](unsigned char byte) { return byte != 0; });
  step.consumed += static_cast<size_t>(data - rest);
  state.offset += static_cast<uint64_t>(data - rest);
  if (data != end) {
    StopTrailing(state, step, state.offset);
  } else if (inputEnded) {
    state.phase = Phase::kStopped;
    step.finished = true;
  }
  return false;
}

}  // namespace

std::optional<Compression> CompressionOf(const unsigned char* bytes,
                                         size_t size, bool atEnd) {
  bool undecided = false;
  for (const Magic& magic : kMagics) {
    const MagicMatch match = MatchOf(magic, bytes, size);
    if (match == MagicMatch::kWhole) return magic.format;
    if (match == MagicMatch::kPrefix) undecided = true;
  }
  if (undecided && !atEnd) return std::nullopt;
  return Compression::kNone;
}

const char* CompressionName(Compression format) {
  switch (format) {
    case Compression::kGzip:
      return "gzip";
    case Compression::kZstd:
      return "zstd";
    case Compression::kXz:
      return "xz";
    case Compression::kBzip2:
      return "bzip2";
    case Compression::kNone:
      break;
  }
  return "none";
}

Decoder::~Decoder() { delete state; }

int StartDecoder(Decoder& decoder, Compression format) {
  delete decoder.state;
  decoder.state = nullptr;
  try {
    decoder.state = new DecoderState;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  decoder.state->format = format;
  const int error = StartFirstMember(*decoder.state);
  if (error != 0) {
    delete decoder.state;
    decoder.state = nullptr;
  }
  return error;
}

// The state the decoder holds changes, not the holder.
// cppcheck-suppress constParameter
DecodeStep Decode(Decoder& decoder, const unsigned char* in, size_t inSize,
                  bool inputEnded, unsigned char* out, size_t outSize) {
  DecodeStep step;
  DecoderState* state = decoder.state;
  if (state == nullptr) return step;
  bool going = true;
  while (going) {
    switch (state->phase) {
      case Phase::kMember:
        going =
            DecodeMember(*state, step, in, inSize, inputEnded, out, outSize);
        break;
      case Phase::kBetween:
        going = DecodeBetween(*state, step, in, inSize, inputEnded);
        break;
      case Phase::kPadding:
        going = DecodePadding(*state, step, in, inSize, inputEnded);
        break;
      case Phase::kStopped:
        going = false;
        break;
    }
  }
  return step;
}
