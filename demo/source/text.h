#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Unicode simple lower-case mapping of UTF-8 text. Pure ASCII changes only
// A-Z; otherwise every byte that is not part of a well-formed UTF-8 sequence
// becomes one U+FFFD.
std::string Lower(std::string_view text);

// Removes the space characters (0x20 only) at both ends.
std::string Trim(std::string_view text);

// Replaces every occurrence of `from` with `to`.
std::string ReplaceAll(std::string_view text, char from, char to);

// A count with thousands separators, as the reports print byte offsets
// ("41,943,040").
std::string GroupedDigits(uint64_t number);
