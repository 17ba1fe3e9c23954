/*
 * Tests CompressionOf, StartDecoder and Decode on files built in memory by zlib, zstd, liblzma and
 * bzip2 themselves. The builders make whole files, which the tests then join, cut, flip a bit in
 * or give a larger declared window. DecodeAll drives one Decoder step by step until it finishes,
 * reports damage or fails, and several tests repeat it for the buffer sizes in kBuffers, so that a
 * result can't depend on how the bytes were sliced. Cuts, flipped bits and trailing data must come
 * back as damage, want of memory as a failure. The memory tests also cap the address space in a
 * child process and use the allocation hooks of failing_new.h.
 */
#include "decode.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "failing_new.h"
#include "text.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A script of `rows` statements, each different, so that nothing compresses
// to nothing.
std::string Script(int rows, int seed = 0) {
  // The multiplier spreads the row values below 100003: with seed 0, row 1 gives 7919 and row 13
  // gives 102947 - 100003 = 2944. A seed shifts the sequence, so row 0 with seed 1 holds 7919 too.
  // For the 40000 rows used below the product stays under 317 million, inside a 32-bit int.
  std::string text;
  for (int i = 0; i < rows; ++i) {
    text += "INSERT INTO t VALUES (" + std::to_string(i) + ",'row " +
            std::to_string((i + seed) * 7919 % 100003) + "');\n";
  }
  return text;
}

// The fixtures, made by each library's own compressor.

Bytes Gzip(const std::string& text) {
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  Bytes out(deflateBound(&stream, text.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // One call must finish the stream, as nothing here loops for more room; deflateBound gives
  // enough for that, and Z_STREAM_END shows the trailer was written.
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A zstd frame with its content checksum; `unknownSize` makes it as a
// stream of unknown length does, with a window descriptor in its header.
Bytes Zstd(const std::string& text, bool unknownSize = false) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  Bytes out(ZSTD_compressBound(text.size()) + 64);
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{text.data(), text.size(), 0};
  // The flush forces the frame header out before zstd has been told that the input ends, so the
  // header can't hold the content size. The input is then emptied, because the flush has taken all
  // of it and the closing call only has to end the frame.
  if (unknownSize) {
    EXPECT_EQ(ZSTD_compressStream2(context, &output, &input, ZSTD_e_flush), 0u);
    input = {nullptr, 0, 0};
  }
  // Without the flush this one call sees the whole input along with the end, so zstd knows the
  // size when it writes the header. A result of 0 means nothing is left in its internal buffers;
  // any other would mean a frame cut short.
  EXPECT_EQ(ZSTD_compressStream2(context, &output, &input, ZSTD_e_end), 0u);
  out.resize(output.pos);
  ZSTD_freeCCtx(context);
  return out;
}

// A zstd skippable frame holding `payload`.
Bytes ZstdSkippable(const std::string& payload) {
  // The payload's length follows the four magic bytes as 32 bits, lowest byte first: "first" gives
  // 5, 0, 0, 0. An empty payload is valid and leaves a frame of eight bytes.
  const auto size = static_cast<uint32_t>(payload.size());
  Bytes out = {0x5a,
               0x2a,
               0x4d,
               0x18,
               static_cast<unsigned char>(size),
               static_cast<unsigned char>(size >> 8),
               static_cast<unsigned char>(size >> 16),
               static_cast<unsigned char>(size >> 24)};
  for (const char byte : payload)
    out.push_back(static_cast<unsigned char>(byte));
  return out;
}

// An xz stream; with `blockSize`, made by the threaded encoder in blocks
// of that size, each with its sizes in its header, as xz -T makes them.
Bytes Xz(const std::string& text, uint64_t blockSize = 0) {
  Bytes out(lzma_stream_buffer_bound(text.size()));
  if (blockSize == 0) {
    // The encoder writes at out[size] and moves size on, so it has to start at 0 and ends as the
    // stream's length.
    size_t size = 0;
    EXPECT_EQ(
        lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<const uint8_t*>(text.data()),
                                text.size(), out.data(), &size, out.size()),
        LZMA_OK);
    out.resize(size);
    return out;
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  // Zeroed options matter here: with no timeout, lzma_code blocks until the worker threads are
  // done, so the single call below can return LZMA_STREAM_END. With no filter chain given, the
  // preset chooses one.
  lzma_mt options{};
  options.threads = 2;
  options.block_size = blockSize;
  options.preset = 1;
  options.check = LZMA_CHECK_CRC64;
  EXPECT_EQ(lzma_stream_encoder_mt(&stream, &options), LZMA_OK);
  stream.next_in = reinterpret_cast<const uint8_t*>(text.data());
  stream.avail_in = text.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return out;
}

Bytes Bzip2(const std::string& text) {
  // This is the worst case bzip2 documents for data that doesn't compress: the input plus one
  // percent plus 600 bytes. The size passed below is the room on the way in and the compressed
  // length on the way out.
  Bytes out(text.size() + text.size() / 100 + 600);
  auto size = static_cast<unsigned int>(out.size());
  EXPECT_EQ(
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                               const_cast<char*>(text.data()),
                               static_cast<unsigned int>(text.size()), 9, 0, 0),
      BZ_OK);
  out.resize(size);
  return out;
}

// Lets the tests loop over formats with each builder's default settings. kNone has no builder and
// gives an empty file.
Bytes Compress(Compression format, const std::string& text) {
  switch (format) {
    case Compression::kGzip:
      return Gzip(text);
    case Compression::kZstd:
      return Zstd(text);
    case Compression::kXz:
      return Xz(text);
    case Compression::kBzip2:
      return Bzip2(text);
    case Compression::kNone:
      break;
  }
  return {};
}

// The frame `frame` (made with an unknown size) declaring a window of
// 2^windowLog bytes instead; zstd's header carries no checksum.
Bytes WithZstdWindow(Bytes frame, int windowLog) {
  // The mask skips two bits that don't affect the layout. What must hold is that the checksum flag
  // is set and that there is no content size, dictionary ID or single-segment flag; only then is
  // byte 5 the window descriptor that the next line overwrites.
  EXPECT_EQ(frame[4] & 0xe7, 0x04) << "a window descriptor and a checksum";
  // The top five bits hold the exponent above 2^10 and the low three a fraction, left at 0 here. A
  // windowLog of 27 gives 17 << 3 = 0x88, a window of 128 MiB.
  frame[5] = static_cast<unsigned char>((windowLog - 10) << 3);
  return frame;
}

// The stream `stream` with its first block declaring a dictionary of
// `dictionary` bytes: the data, made with a smaller one, decodes the same.
Bytes WithXzDictionary(Bytes stream, uint32_t dictionary) {
  lzma_stream_flags flags{};
  EXPECT_EQ(lzma_stream_header_decode(&flags, stream.data()), LZMA_OK);
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.check = flags.check;
  block.filters = filters;
  // The stream header takes 12 bytes, so the first block's header starts at byte 12, and its first
  // byte tells how long it is. The decoder needs that length set before it is called.
  block.header_size = lzma_block_header_size_decode(stream[12]);
  EXPECT_EQ(lzma_block_header_decode(&block, nullptr, stream.data() + 12),
            LZMA_OK);
  EXPECT_EQ(filters[0].id, LZMA_FILTER_LZMA2);
  // Only the declared size changes. LZMA2 stores it in a single byte, so the header can be written
  // back in place.
  static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = dictionary;
  const uint32_t size = block.header_size;
  // This works the header's size out anew for the changed filter. It has to equal the old one, or
  // the new header would run into the block's data and the sizes in the stream's index would no
  // longer fit. Encoding also renews the header's CRC32, which a patched byte alone would break.
  EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
  EXPECT_EQ(block.header_size, size);
  EXPECT_EQ(lzma_block_header_encode(&block, stream.data() + 12), LZMA_OK);
  // With no allocator given, liblzma took the filter options from malloc, so they are freed here;
  // LZMA_VLI_UNKNOWN marks the end of the chain.
  for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
    free(filters[i].options);
  }
  return stream;
}

Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Joined(const Bytes& bytes, const std::string& text) {
  Bytes out = bytes;
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// What DecodeAll saw: all the output, and the finished, damage and failure values of the last
// step. A test can therefore tell a verdict on the file (damage) from trouble in the decoder
// itself (failure, an errno value such as ENOMEM).
struct Decoded {
  std::string output;
  bool finished = false;
  std::optional<std::string> damage;
  int failure = 0;
};

// Decodes `file` the way a reader of a file does: at most `inChunk` bytes
// handed over at a time, into `outChunk` bytes of room.
Decoded DecodeAll(Compression format, const Bytes& file, size_t inChunk,
                  size_t outChunk) {
  Decoded decoded;
  Decoder decoder;
  decoded.failure = StartDecoder(decoder, format);
  if (decoded.failure != 0) return decoded;
  std::vector<unsigned char> out(outChunk);
  size_t position = 0;
  for (;;) {
    // The slice is cut afresh from position each time round, so whatever the decoder left
    // unconsumed is offered again. `ended` is true as soon as the slice reaches the file's last
    // byte, which for an empty file is the first call.
    const size_t size = std::min(inChunk, file.size() - position);
    const bool ended = position + size == file.size();
    const DecodeStep step = Decode(decoder, file.data() + position, size, ended,
                                   out.data(), out.size());
    position += step.consumed;
    decoded.output.append(reinterpret_cast<const char*>(out.data()),
                          step.produced);
    decoded.failure = step.failure;
    decoded.damage = step.damage;
    decoded.finished = step.finished;
    if (step.finished || step.damage || step.failure != 0) break;
    // With the input over and nothing taken or given, the next call would be the same as this one,
    // so the loop stops with a test failure instead of spinning.
    if (step.consumed == 0 && step.produced == 0 && ended) {
      ADD_FAILURE() << "the decoder took nothing at the end, and said nothing";
      break;
    }
  }
  // Once over, it takes nothing more.
  const unsigned char more[] = {0x1f, 0x8b, 0};
  // These bytes start like a gzip member, so a decoder still looking for one would take them.
  // Neither may it repeat its verdict: the finish, damage or failure has been reported once
  // already.
  const DecodeStep after =
      Decode(decoder, more, sizeof more, true, out.data(), out.size());
  EXPECT_EQ(after.consumed + after.produced, 0u);
  EXPECT_FALSE(after.finished || after.damage || after.failure != 0);
  return decoded;
}

constexpr Compression kFormats[] = {Compression::kGzip, Compression::kZstd,
                                    Compression::kXz, Compression::kBzip2};

// The buffers a caller might use: byte by byte, odd sizes, a pipe's, one
// read of everything.
constexpr std::pair<size_t, size_t> kBuffers[] = {
    {1, 1}, {7, 3}, {3, 4096}, {65536, 65536}, {1 << 20, 13}};

// An empty optional means more bytes are needed to tell, and is expected only while atEnd is
// false. Once the input has ended, the same prefix has to be kNone: "\x1f\x8b" gives no answer at
// first and kNone at the end.
TEST(CompressionOfTest, TellsEachMagicAndWaitsForPrefixes) {
  struct Case {
    std::string bytes;
    bool atEnd;
    std::optional<Compression> expected;
  };
  // For bzip2 "BZh" and a digit from 1 to 9 aren't enough, as plain text can start that way; one
  // of these six-byte marks has to follow. With five of the six bytes the answer is still open, or
  // kNone at the end.
  const std::string bzBlock = "\x31\x41\x59\x26\x53\x59";
  const std::string bzEnd = "\x17\x72\x45\x38\x50\x90";
  // Strings with a zero byte in them are given a length, since a plain literal would stop at the
  // zero. The skippable magics are tried at both ends of their range, 0x50 and 0x5f, and just
  // outside it, at 0x4f and 0x60.
  const Case cases[] = {
      {std::string("\x1f\x8b\x08\x00", 4), false, Compression::kGzip},
      {"\x1f\x8b\x08", true, Compression::kGzip},
      {"\x1f\x8b", false, std::nullopt},
      {"\x1f\x8b", true, Compression::kNone},
      {"\x1f\x8b\x07", false, Compression::kNone},  // not deflate
      {"\x28\xb5\x2f\xfd", true, Compression::kZstd},
      {"\x28\xb5\x2f", false, std::nullopt},
      {"\x50\x2a\x4d\x18", true, Compression::kZstd},  // skippable frames
      {"\x5f\x2a\x4d\x18", true, Compression::kZstd},
      {"\x4f\x2a\x4d\x18", true, Compression::kNone},
      {"\x60\x2a\x4d\x18", true, Compression::kNone},
      {std::string("\xfd\x37\x7a\x58\x5a\x00", 6), true, Compression::kXz},
      {"\xfd\x37\x7a\x58\x5a", false, std::nullopt},
      {"\xfd\x37\x7a\x58\x5a\x01", false, Compression::kNone},
      {"BZh9" + bzBlock, true, Compression::kBzip2},
      {"BZh1" + bzEnd, true, Compression::kBzip2},  // an empty stream
      {"BZh9" + bzBlock.substr(0, 5), false, std::nullopt},
      {"BZh9" + bzBlock.substr(0, 5), true, Compression::kNone},
      {"BZh0" + bzBlock, true, Compression::kNone},
      {"BZh9 is not a block", false, Compression::kNone},
      {"BZh9", false, std::nullopt},
      {"B", false, std::nullopt},
      {"", false, std::nullopt},
      {"", true, Compression::kNone},
      {"INSERT INTO t VALUES (1);", false, Compression::kNone},
      {"-- a dump\n", false, Compression::kNone},
      {std::string(12, '\0'), false, Compression::kNone},
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(CompressionOf(bytes, c.bytes.size(), c.atEnd), c.expected)
        << "bytes: " << testing::PrintToString(c.bytes)
        << " atEnd: " << c.atEnd;
  }
}

TEST(DecodeTest, WholeFilesDecodeToTheScriptThroughAnyBuffers) {
  const std::string script = Script(3000);
  const std::string other = Script(500, 1);
  for (const Compression format : kFormats) {
    const Bytes one = Compress(format, script);
    const Bytes two = Compress(format, other);
    struct File {
      std::string name;
      Bytes bytes;
      std::string expected;
    };
    // Members of the same format decode to their texts one after another, and an empty member adds
    // nothing. Zeros after the last member are skipped whatever their number: 4099 and 1 are not
    // multiples of four, which the xz format asks of its padding, and both must pass for every
    // format.
    std::vector<File> files = {
        {"one member", one, script},
        {"two members", Joined({one, two}), script + other},
        {"three members, one empty", Joined({two, Compress(format, ""), one}),
         other + script},
        {"zero padding", Joined({one, Bytes(4099, 0)}), script},
        {"one zero byte", Joined({one, Bytes(1, 0)}), script},
    };
    if (format == Compression::kZstd) {
      // Skippable frames add no output, even with an empty payload or at either end of the file.
      // The second data frame has no content size, so both kinds of frame header occur in one
      // file.
      files.push_back({"skippable frames around and between",
                       Joined({ZstdSkippable("first"), one, ZstdSkippable(""),
                               Zstd(other, true), ZstdSkippable("last")}),
                       script + other});
    }
    if (format == Compression::kXz) {
      files.push_back({"blocks for the threaded decoder",
                       Xz(Script(40000), 64 << 10), Script(40000)});
    }
    for (const File& file : files) {
      for (const auto& [inChunk, outChunk] : kBuffers) {
        // Feeding a large file 1, 3 or 7 bytes at a time would take too many calls, so above
        // 100000 bytes only the two large input sizes are used.
        if (inChunk < 8 && file.bytes.size() > 100000) continue;
        const Decoded decoded =
            DecodeAll(format, file.bytes, inChunk, outChunk);
        const std::string where = std::string(CompressionName(format)) + ", " +
                                  file.name + ", buffers " +
                                  std::to_string(inChunk) + "/" +
                                  std::to_string(outChunk);
        EXPECT_TRUE(decoded.finished) << where;
        EXPECT_EQ(decoded.damage, std::nullopt) << where;
        EXPECT_EQ(decoded.failure, 0) << where;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both scripts in full;
        // `where` tells which case it was.
        EXPECT_TRUE(decoded.output == file.expected) << where;
      }
    }
  }
}

// Where the tests cut each format's file: 1 byte after its magic, inside
// its header, in the middle, and where its trailer begins.
struct Layout {
  Compression format;
  // Bytes that CompressionOf needs to name the format, so a cut one byte later is past recognition
  // and falls to the decoder: byte 4 for gzip, byte 11 for bzip2.
  size_t magic;
  size_t header;
  size_t trailer;  // counted from the end
};
constexpr Layout kLayouts[] = {
    {Compression::kGzip, 3, 10, 8},     // CRC32 and ISIZE
    {Compression::kZstd, 4, 8, 4},      // the content checksum
    {Compression::kXz, 6, 12, 12},      // the stream footer
    {Compression::kBzip2, 10, 14, 10},  // end-of-stream magic and CRC
};

TEST(DecodeTest, CutFilesAreRefusedWithWhereTheyEnd) {
  const std::string script = Script(3000);
  for (const Layout& layout : kLayouts) {
    const Bytes whole = Compress(layout.format, script);
    const Bytes second = Compress(layout.format, Script(100, 2));
    const Bytes two = Joined({whole, second});
    // The last three cuts fall in a second member: one byte into its magic, one byte past the
    // magic and one byte before its end. A lone first byte of a magic has to count as a cut
    // member, not as unexpected data after the first one.
    const std::vector<std::pair<Bytes, size_t>> cuts = {
        {whole, layout.magic + 1},
        {whole, layout.header - 1},
        {whole, whole.size() / 2},
        {whole, whole.size() - layout.trailer},
        {whole, whole.size() - 1},
        {two, whole.size() + 1},
        {two, whole.size() + layout.magic + 1},
        {two, two.size() - 1},
    };
    for (const auto& [file, cut] : cuts) {
      const Bytes bytes(file.begin(), file.begin() + static_cast<long>(cut));
      for (const auto& [inChunk, outChunk] : kBuffers) {
        const Decoded decoded =
            DecodeAll(layout.format, bytes, inChunk, outChunk);
        // The count covers the whole file, earlier members included, and is the same for every
        // buffer pair. All input has been taken by then, so it equals the cut.
        EXPECT_EQ(decoded.damage, "unexpected end of compressed data after " +
                                      GroupedDigits(cut) + " bytes")
            << CompressionName(layout.format) << " cut at " << cut
            << ", buffers " << inChunk << "/" << outChunk;
        EXPECT_FALSE(decoded.finished);
      }
    }
  }
}

TEST(DecodeTest, ReportsOffsetsWithThousandsSeparators) {
  const Bytes whole = Gzip(Script(3000));
  ASSERT_GT(whole.size(), 1234u);
  const Bytes cut(whole.begin(), whole.begin() + 1234);
  // The expected text is written out here, where the other tests build it with GroupedDigits, so a
  // mistake in that function can't hide on both sides of the comparison.
  EXPECT_EQ(DecodeAll(Compression::kGzip, cut, 4096, 4096).damage,
            "unexpected end of compressed data after 1,234 bytes");
}

TEST(DecodeTest, AnythingButZerosAfterTheLastMemberIsRefused) {
  const std::string script = Script(300);
  for (const Compression format : kFormats) {
    const Bytes whole = Compress(format, script);
    const size_t end = whole.size();
    const Compression otherFormat =
        format == Compression::kGzip ? Compression::kXz : Compression::kGzip;
    // The second value is where the first unwelcome byte stands. Zeros are passed over, so "x"
    // after five of them is reported at end + 5. A valid member is refused as well once zeros have
    // come before it, or when it is of another format. For the text that starts with "BZh9" the
    // offset is that of its "B", not of the byte where the likeness ends.
    const std::vector<std::pair<Bytes, size_t>> files = {
        {Joined(whole, "garbage"), end},
        {Joined(whole, "\n"), end},
        {Joined(Joined({whole, Bytes(5, 0)}), "x"), end + 5},
        {Joined({whole, Bytes(3, 0), Compress(format, script)}), end + 3},
        {Joined({whole, Compress(otherFormat, script)}), end},
        {Joined(whole, "BZh9 is not a block"), end},
        {Joined(Joined({whole, Compress(format, script)}), "\x01"), 2 * end},
    };
    for (const auto& [file, at] : files) {
      for (const auto& [inChunk, outChunk] : kBuffers) {
        const Decoded decoded = DecodeAll(format, file, inChunk, outChunk);
        EXPECT_EQ(decoded.damage,
                  "unexpected data after the compressed data at byte " +
                      GroupedDigits(at))
            << CompressionName(format) << ", buffers " << inChunk << "/"
            << outChunk;
        EXPECT_FALSE(decoded.finished);
      }
    }
  }
}

TEST(DecodeTest, AFlippedBitIsFoundByTheFormatsChecks) {
  const std::string script = Script(3000);
  for (const Layout& layout : kLayouts) {
    const Bytes whole = Compress(layout.format, script);
    // In the middle of the data, and in the last checksum (for bzip2 the
    // stream's CRC, which sits on no byte boundary).
    for (const size_t at : {whole.size() / 2, whole.size() - 3}) {
      for (const int bit : {0, 5}) {
        Bytes file = whole;
        // Flipping one bit changes the byte without changing the file's length, so the file can't
        // be refused merely for being short.
        file[at] ^= static_cast<unsigned char>(1 << bit);
        for (const auto& [inChunk, outChunk] : kBuffers) {
          const Decoded decoded =
              DecodeAll(layout.format, file, inChunk, outChunk);
          const std::string where =
              std::string(CompressionName(layout.format)) + " bit " +
              std::to_string(bit) + " of byte " + std::to_string(at);
          // This has to be an ASSERT, because the next check dereferences damage. Only the start
          // of the message is compared, since the offset and the library's wording differ by
          // format and place.
          ASSERT_TRUE(decoded.damage) << where;
          EXPECT_EQ(
              decoded.damage->rfind("damaged compressed data at byte ", 0), 0u)
              << where << ": " << *decoded.damage;
          EXPECT_FALSE(decoded.finished) << where;
        }
      }
    }
  }
}

TEST(DecodeTest, LibrariesNameWhatTheyFound) {
  const Bytes gzip = Gzip(Script(100));
  // A gzip file ends with its CRC32 and then its length, four bytes each, so size - 8 hits the
  // checksum and size - 1 the length. The data before them still decodes, and only the comparison
  // at the end fails.
  Bytes badCrc = gzip;
  badCrc[gzip.size() - 8] ^= 1;
  Bytes badSize = gzip;
  badSize[gzip.size() - 1] ^= 1;
  const Bytes zstd = Zstd(Script(100));
  Bytes badChecksum = zstd;
  badChecksum[zstd.size() - 1] ^= 1;
  const Bytes xz = Xz(Script(100));
  Bytes badFooter = xz;
  badFooter[xz.size() - 3] ^= 1;  // the footer's backward size
  const Bytes bzip2 = Bzip2(Script(100));
  Bytes badBlock = bzip2;
  badBlock[20] ^= 1;
  const struct {
    Compression format;
    Bytes file;
    std::string words;
  } cases[] = {
      {Compression::kGzip, badCrc, "(incorrect data check)"},
      {Compression::kGzip, badSize, "(incorrect length check)"},
      {Compression::kZstd, badChecksum,
       "(Restored data doesn't match checksum)"},
      {Compression::kXz, badFooter, "(compressed data is corrupt)"},
      {Compression::kBzip2, badBlock, "(data integrity (CRC) error in data)"},
  };
  for (const auto& c : cases) {
    const Decoded decoded = DecodeAll(c.format, c.file, 65536, 65536);
    ASSERT_TRUE(decoded.damage) << CompressionName(c.format) << " " << c.words;
    EXPECT_EQ(decoded.damage->rfind("damaged compressed data at byte ", 0), 0u);
    // The library's own words are looked for anywhere in the message, which leaves the offset
    // before them open.
    EXPECT_NE(decoded.damage->find(c.words), std::string::npos)
        << *decoded.damage;
  }
}

// How much address space the process has now.
size_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is given in kB after the seven characters of the label. stoull skips the blanks
    // before the number and stops at the unit, and the shift turns kB into bytes: 2048 becomes
    // 2097152.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

// Caps the address space at 512 MiB more than it is, decodes `file` and
// exits 0 when it was refused with `damage`.
[[noreturn]] void ExitWithRefusalUnderCap(Compression format, const Bytes& file,
                                          const std::string& damage) {
  // Meant for EXPECT_EXIT, which runs it in a child process: the lowered limit and the exit then
  // leave the test program alone. Exit code 2 means the cap couldn't be set, and 1 that the
  // decoder's answer differed.
  rlimit cap{};
  cap.rlim_cur = cap.rlim_max = AddressSpace() + (size_t{512} << 20);
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::exit(2);
  const Decoded decoded = DecodeAll(format, file, 65536, 65536);
  std::exit(decoded.damage == damage ? 0 : 1);
}

TEST(DecodeTest, MemoryIsBoundWhateverTheFileDeclares) {
  const std::string script = Script(300);
  const Bytes zstd = Zstd(script, true);
  const Bytes xz = Xz(script);
  // A case without damage must be accepted. A zstd window of 2^27 bytes is exactly 128 MiB and
  // passes, while 2^28 is refused. In the joined file the first frame is sound, so the refusal has
  // to name the offset where the second begins.
  const struct {
    Compression format;
    Bytes file;
    std::optional<std::string> damage;
  } cases[] = {
      // xz -9's dictionary, and zstd's largest default window (--long).
      {Compression::kXz, WithXzDictionary(xz, 64 << 20), std::nullopt},
      {Compression::kZstd, WithZstdWindow(zstd, 27), std::nullopt},
      {Compression::kZstd, WithZstdWindow(zstd, 31),
       "needs more than 128 MiB of memory to decode (zstd window of 2.0 GiB) "
       "at byte 0"},
      {Compression::kZstd, Joined({zstd, WithZstdWindow(zstd, 28)}),
       "needs more than 128 MiB of memory to decode (zstd window of 256.0 "
       "MiB) at byte " +
           GroupedDigits(zstd.size())},
      {Compression::kXz, WithXzDictionary(xz, 1536u << 20),
       "needs more than 128 MiB of memory to decode at byte 0"},
  };
  for (const auto& c : cases) {
    for (const auto& [inChunk, outChunk] : kBuffers) {
      const Decoded decoded = DecodeAll(c.format, c.file, inChunk, outChunk);
      EXPECT_EQ(decoded.damage, c.damage) << CompressionName(c.format);
      // The accepted files must also decode to the script, which shows that the patched header
      // left the data usable.
      if (!c.damage) {
        EXPECT_EQ(decoded.output, script);
      }
    }
  }
  // Refused before anything the size of the file's demand is allocated:
  // with the address space capped well under it, the refusal is the same.
  for (const auto& c : cases) {
    if (!c.damage) continue;
    EXPECT_EXIT(ExitWithRefusalUnderCap(c.format, c.file, *c.damage),
                testing::ExitedWithCode(0), "")
        << CompressionName(c.format);
  }
}

TEST(DecodeTest, WantOfMemoryIsAFailureNotAnEnd) {
  Decoder decoder;
  // The very next operator new fails, and StartDecoder has to turn that into ENOMEM instead of
  // letting bad_alloc out.
  FailAllocation(1);
  EXPECT_EQ(StartDecoder(decoder, Compression::kGzip), ENOMEM);
  FailAllocation(0);
  // The report itself can't be had.
  const Bytes whole = Gzip(Script(100));
  const Bytes cut(whole.begin(), whole.begin() + 40);
  // The same decoder is started again after the failed try, so a failed start must leave it fit
  // for another.
  ASSERT_EQ(StartDecoder(decoder, Compression::kGzip), 0);
  DecodeStep step;
  {
    unsigned char out[4096];
    // With a limit of 0 every operator new for one byte or more fails. The input and the output
    // room exist already, so what fails is the decoder's own need, here the text saying that the
    // file is cut. The limit ends with this block, before the checks below, which may allocate.
    const MemoryShort none(0);
    step = Decode(decoder, cut.data(), cut.size(), true, out, sizeof out);
  }
  EXPECT_EQ(step.failure, ENOMEM);
  // Nothing may be said about the file: damage would blame it for a lack of memory.
  EXPECT_EQ(step.damage, std::nullopt);
  EXPECT_FALSE(step.finished);
}

}  // namespace
