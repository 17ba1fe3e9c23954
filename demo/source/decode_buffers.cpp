#include "decode_buffers.h"

namespace {

// Static: nothing to allocate, and no page touched until a compressed
// script is read.
unsigned char compressed[kCompressedChunk];
unsigned char decoded[kDecodedChunk];

}  // namespace

unsigned char* CompressedBuffer() { return compressed; }
unsigned char* DecodedBuffer() { return decoded; }
