/*
 * Helpers that share no state and return a new string each; only the lower-casing decodes UTF-8,
 * while the others work on single bytes or digits.
 */
#include "text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool IsAscii(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

void AppendUtf8(std::string* out, int32_t codePoint) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(codePoint, buffer);
  out->append(reinterpret_cast<const char*>(buffer),
              static_cast<size_t>(length));
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (IsAscii(text)) {
    for (char c : text) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    return out;
  }
  // utf8proc_iterate() takes only well-formed sequences (no overlong forms,
  // no surrogates, nothing above U+10FFFF); on its error one byte is skipped,
  // so that each byte of a malformed sequence becomes one U+FFFD.
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(
        bytes + pos, static_cast<utf8proc_ssize_t>(text.size() - pos),
        &codePoint);
    // A result of 0 counts as an error too, since pos would otherwise never advance.
    if (length <= 0) {
      out.append(kReplacement);
      ++pos;
      continue;
    }
    // The lower-case form can differ in byte length from the original, so pos moves by the length
    // read, not the length written.
    AppendUtf8(&out, utf8proc_tolower(codePoint));
    pos += static_cast<size_t>(length);
  }
  return out;
}

std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  // Empty or all spaces: substr() would throw if given npos as its start.
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

std::string ReplaceAll(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

std::string GroupedDigits(uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 41943040 has 8, so before index
    // 2 (6 left) and index 5 (3 left). Testing i > 0 keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}
