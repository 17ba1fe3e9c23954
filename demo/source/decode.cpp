#include "decode.h"

#include <zlib.h>

#include <cerrno>
#include <new>

// TEMPORARY gzip-only stub, replaced by the decoder branch.
struct DecoderState {
  z_stream z{};
  bool memberEnded = false;
  unsigned long long total = 0;
};

std::optional<Compression> CompressionOf(const unsigned char* bytes,
                                         size_t size, bool atEnd) {
  if (size >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b)
    return Compression::kGzip;
  if (size < 2 && size > 0 && bytes[0] == 0x1f && !atEnd) return std::nullopt;
  return Compression::kNone;
}

Decoder::~Decoder() {
  if (state != nullptr) {
    inflateEnd(&state->z);
    delete state;
  }
}

int StartDecoder(Decoder& decoder, Compression) {
  decoder.state = new (std::nothrow) DecoderState;
  if (decoder.state == nullptr) return ENOMEM;
  if (inflateInit2(&decoder.state->z, 15 + 16) != Z_OK) return ENOMEM;
  return 0;
}

DecodeStep Decode(Decoder& decoder, const unsigned char* in, size_t inSize,
                  bool inputEnded, unsigned char* out, size_t outSize) {
  DecodeStep step;
  DecoderState& s = *decoder.state;
  z_stream& z = s.z;
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(inSize);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(outSize);
  while (z.avail_out > 0) {
    if (s.memberEnded) {
      if (z.avail_in == 0) {
        if (inputEnded) step.finished = true;
        break;
      }
      if (z.next_in[0] != 0x1f) {
        step.damage = "unexpected data after the compressed data at byte " +
                      std::to_string(s.total + (z.next_in - in));
        break;
      }
      inflateReset(&z);
      s.memberEnded = false;
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
      continue;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0)) {
      if (z.avail_in == 0 && inputEnded) {
        step.damage = "unexpected end of compressed data after " +
                      std::to_string(s.total + inSize) + " bytes";
      }
      break;
    }
    if (rc != Z_OK) {
      step.damage = std::string("damaged compressed data at byte ") +
                    std::to_string(s.total + (z.next_in - in)) + " (" +
                    (z.msg ? z.msg : "?") + ")";
      break;
    }
  }
  step.consumed = inSize - z.avail_in;
  step.produced = outSize - z.avail_out;
  s.total += step.consumed;
  return step;
}
