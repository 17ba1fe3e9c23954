#include "text.h"

#include <gtest/gtest.h>

namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  std::string input;
  std::string expected;
};

TEST(LowerTest, MapsCharactersAndReplacesInvalidBytes) {
  const Case cases[] = {
      {"", ""},
      {"ABC-xyz_09 @[`{", "abc-xyz_09 @[`{"},  // neighbours of A-Z stay
      {"\t\r\n\x7F", "\t\r\n\x7F"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"ABC \xC3\xA9", "abc \xC3\xA9"},  // ASCII part of a non-ASCII text
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: simple
      {"\xC4\xB0", "i"},                         // İ has a simple mapping to i
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ → ß
      {"\xD0\x9F\xD0\xA0", "\xD0\xBF\xD1\x80"},  // ПР
      {"\xF0\x9F\x98\x80X", "\xF0\x9F\x98\x80x"},  // emoji unchanged
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},    // Deseret: 4-byte mapping
      {"\x80", kBad},                              // stray continuation
      {"A\xC3", "a" + kBad},                       // truncated at the end
      {"\xE2\x82"
       "A",
       kBad + kBad + "a"},                   // truncated in the middle
      {"\xC0\xAF", kBad + kBad},             // overlong
      {"\xE0\x80\xAF", kBad + kBad + kBad},  // overlong, 3 bytes
      {"\xED\xA0\x80", kBad + kBad + kBad},  // surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\xF5\xFF\xFE", kBad + kBad + kBad},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lower(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(TrimTest, RemovesOnlySpacesAtTheEnds) {
  const Case cases[] = {
      {"", ""},        {"   ", ""},     {"  a b  ", "a b"},
      {"\ta ", "\ta"}, {" a\n", "a\n"}, {"\r a \r", "\r a \r"},
      {"x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.input), c.expected);
}

TEST(GroupedDigitsTest, SeparatesThousands) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {41943040, "41,943,040"},
      {100000, "100,000"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& [number, text] : cases)
    EXPECT_EQ(GroupedDigits(number), text);
}

}  // namespace
