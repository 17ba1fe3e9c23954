#pragma once

#include <cstddef>
#include <string>

constexpr size_t kCaptureWhole = size_t{8} << 20;
constexpr size_t kCaptureHead = size_t{4} << 20;

// Reads `fd` to its end. Up to `whole` bytes are kept as they came; beyond
// that the first `head` bytes and the last `whole - head` bytes are kept,
// with one line between them saying how many bytes were left out. Memory
// stays at about `whole` bytes whatever the amount read.
std::string ReadCapture(int fd, size_t whole = kCaptureWhole,
                        size_t head = kCaptureHead);
