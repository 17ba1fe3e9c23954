#pragma once

#include <cstddef>

// The fixed buffers a compressed script is read and decoded through: one
// of each, whatever the archive, so that the tool's memory never depends
// on what it reads. The decoded one is as large as the pipe into the
// client, so that one write fills it.
constexpr size_t kCompressedChunk = size_t{256} << 10;
constexpr size_t kDecodedChunk = size_t{1} << 20;
unsigned char* CompressedBuffer();
unsigned char* DecodedBuffer();
