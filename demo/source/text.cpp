#include "text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Decodes the well-formed sequence starting at `pos` (the table of
// well-formed byte sequences in the Unicode standard: no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns its length, or 0 when the byte
// at `pos` does not start one.
size_t DecodeOne(std::string_view text, size_t pos, int32_t* codePoint) {
  const auto at = [&](size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const size_t left = text.size() - pos;
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (InRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (InRange(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || !InRange(at(1), low, high)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!InRange(at(i), 0x80, 0xBF)) return 0;
  }
  int32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (at(i) & 0x3F);
  *codePoint = value;
  return length;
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
  size_t pos = 0;
  while (pos < text.size()) {
    int32_t codePoint = 0;
    const size_t length = DecodeOne(text, pos, &codePoint);
    if (length == 0) {
      out.append(kReplacement);
      ++pos;
      continue;
    }
    AppendUtf8(&out, utf8proc_tolower(codePoint));
    pos += length;
  }
  return out;
}

std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

std::string ReplaceAll(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}
