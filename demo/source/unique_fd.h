/*
 * Move-only ownership of a descriptor, -1 meaning none: a move empties the source, so that only
 * the new owner closes it.
 */
#pragma once

#include <unistd.h>

// Owns one descriptor and closes it when it goes.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int value) : fd(value) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Without this test, a self-move would close the descriptor still in use.
    if (this != &other) {
      Reset();
      fd = other.Release();
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Release() {
    const int value = fd;
    fd = -1;
    return value;
  }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};
