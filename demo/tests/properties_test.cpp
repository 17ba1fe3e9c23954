// Properties that must hold for every input, checked on random input.
// Set SQLIMPORT_SEED to repeat a run; every failure names the seed. With
// SQLIMPORT_QUICK set (the quick check), those that start a process for
// their inputs draw a tenth as many.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "command.h"
#include "path.h"
#include "test_process.h"
#include "text.h"

namespace {

uint64_t Seed() {
  static const uint64_t seed = [] {
    const char* given = std::getenv("SQLIMPORT_SEED");
    if (given != nullptr && *given != '\0') {
      return static_cast<uint64_t>(std::strtoull(given, nullptr, 10));
    }
    return static_cast<uint64_t>(std::random_device{}()) << 32 |
           std::random_device{}();
  }();
  return seed;
}

// Each test draws from its own stream, so one test can be rerun alone.
std::mt19937_64 Random(uint64_t salt) {
  std::seed_seq sequence{Seed(), salt};
  return std::mt19937_64(sequence);
}

// How many inputs a property that starts processes draws: `full`, or a
// tenth of it in the quick check.
int Runs(int full) {
  const char* quick = std::getenv("SQLIMPORT_QUICK");
  return quick != nullptr && *quick != '\0' ? full / 10 : full;
}

#define SEED_TRACE() \
  SCOPED_TRACE("rerun with SQLIMPORT_SEED=" + std::to_string(Seed()))

size_t Below(std::mt19937_64& random, size_t bound) {
  return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
}

// Every byte but NUL once, in order.
std::string AllBytes() {
  std::string out;
  for (int byte = 1; byte < 256; ++byte) out += static_cast<char>(byte);
  return out;
}

// The longest prefix of `bytes`, repeated, whose option line the client
// still reads whole.
std::string LongestPassword(const std::string& bytes) {
  std::string password;
  while (password.size() < kMaxOptionLine) password += bytes;
  ParaMap paraMap;
  do {
    password.pop_back();
    paraMap["-p"] = password;
  } while (ComposeCommand(paraMap).err);
  return password;
}

// Any byte but NUL, half of them from the ones that mean something to a
// shell or an option file.
std::string HostileBytes(std::mt19937_64& random, size_t maxLength) {
  static const std::string kSpecial = "'\\\"$`;&|\n *~-#\r\t=";
  std::string out(Below(random, maxLength + 1), ' ');
  for (char& c : out) {
    c = Below(random, 2) == 0 ? kSpecial[Below(random, kSpecial.size())]
                              : static_cast<char>(1 + Below(random, 255));
  }
  return out;
}

TEST(QuotingProperty, ShellPrintsEveryValueBackExactly) {
  SEED_TRACE();
  auto random = Random(1);
  constexpr int kValues = 10000;
  constexpr int kPerShell = 100;  // a shell per value would take minutes
  for (int first = 0; first < Runs(kValues); first += kPerShell) {
    std::vector<std::string> values;
    std::string script;
    for (int i = 0; i < kPerShell; ++i) {
      values.push_back(first + i == 0 ? AllBytes() : HostileBytes(random, 200));
      script += "printf %s " + ShellQuote(values.back()) + "\nprintf '\\0'\n";
    }
    const ProcessResult run = RunProgram({"/bin/sh", "-c", script});
    ASSERT_EQ(run.status, 0) << script;
    std::string expected;
    for (const std::string& value : values) expected += value + '\0';
    if (run.out == expected) continue;
    // Find the first value that comes back wrong on its own.
    for (const std::string& value : values) {
      const ProcessResult one =
          RunProgram({"/bin/sh", "-c", "printf %s " + ShellQuote(value)});
      ASSERT_EQ(one.out, value) << "quoted as " << ShellQuote(value);
    }
    FAIL() << "values come back wrong only together:\n" << script;
  }
}

// The password as `mariadb --print-defaults` reads it from `optionFile`.
std::string ClientReadsPassword(const std::string& directory,
                                const std::string& optionFile) {
  const std::string file = directory + "/extra.cnf";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << optionFile;
  chmod(file.c_str(), S_IRUSR | S_IWUSR);
  return RunProgram({"/usr/bin/env", "-i", "HOME=" + directory, "mariadb",
                     "--defaults-extra-file=" + file, "--print-defaults"})
      .out;
}

TEST(OptionFileProperty, ClientReadsEveryPasswordBackExactly) {
  SEED_TRACE();
  auto random = Random(2);
  char dirTemplate[] = "/tmp/sqlimport-options-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string directory = dirTemplate;
  ParaMap paraMap = {{"-p", "x"}};
  // The client prints the arguments it read, the password last, each with a
  // space after it; what comes before comes from the system's own files.
  const std::string reference =
      ClientReadsPassword(directory, ComposeCommand(paraMap).optionFile);
  const size_t tail = reference.rfind("--password=x \n");
  ASSERT_NE(tail, std::string::npos) << reference;
  const std::string head = reference.substr(0, tail);
  for (int i = 0; i < Runs(300); ++i) {
    std::string password = i == 0   ? AllBytes()
                           : i == 1 ? LongestPassword(AllBytes())
                                    : HostileBytes(random, 200);
    if (password.empty()) password = "-";
    paraMap["-p"] = password;
    const ImportCommand command = ComposeCommand(paraMap);
    ASSERT_FALSE(command.err);
    EXPECT_EQ(ClientReadsPassword(directory, command.optionFile),
              head + "--password=" + password + " \n")
        << "option file: " << command.optionFile;
  }
  std::filesystem::remove_all(directory);
}

// Strict UTF-8: the shortest form, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& text) {
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80   ? 1
                          : lead < 0xC0 ? 0
                          : lead < 0xE0 ? 2
                          : lead < 0xF0 ? 3
                          : lead < 0xF8 ? 4
                                        : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t codePoint = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = codePoint << 6 | (next & 0x3F);
    }
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string Encode(uint32_t codePoint) {
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | codePoint >> 6);
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | codePoint >> 12);
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | codePoint >> 18);
    out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

// A code point other than a surrogate or U+FFFD, mostly from the scripts
// that have case.
uint32_t RandomCodePoint(std::mt19937_64& random) {
  static const uint32_t kUpper[] = {0x80,   0x250,   0x530,
                                    0x2000, 0x10000, 0x110000};
  for (;;) {
    const uint32_t codePoint =
        static_cast<uint32_t>(Below(random, kUpper[Below(random, 6)]));
    if ((codePoint < 0xD800 || codePoint > 0xDFFF) && codePoint != 0xFFFD) {
      return codePoint;
    }
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Text built from pieces whose lowering is known: well-formed characters,
// lowered one by one, and bytes that can't be part of a well-formed
// sequence where they stand, each of which must become one U+FFFD.
struct MixedText {
  std::string text;
  std::string lowered;
};

MixedText RandomMixedText(std::mt19937_64& random) {
  static const std::vector<std::string> kInvalid = {
      "\x80", "\xBF",     "\xC0",        "\xC1",     "\xF5",
      "\xFF", "\xE0\x80", "\xED\xA0",    "\xF4\x90", "\xF0\x80\x80",
      "\xC2", "\xE1\x80", "\xF1\x80\x80"};
  MixedText mixed;
  bool afterTruncated = false;  // a continuation byte now would complete it
  for (size_t n = Below(random, 40); n > 0; --n) {
    if (Below(random, 3) != 0) {
      const std::string piece = Encode(RandomCodePoint(random));
      mixed.text += piece;
      mixed.lowered += Lower(piece);
      afterTruncated = false;
      continue;
    }
    const std::string& piece = kInvalid[Below(random, kInvalid.size())];
    const auto lead = static_cast<unsigned char>(piece[0]);
    if (afterTruncated && lead >= 0x80 && lead < 0xC0) continue;
    mixed.text += piece;
    for (size_t k = 0; k < piece.size(); ++k) mixed.lowered += kReplacement;
    afterTruncated = lead >= 0xC2 && lead <= 0xF4;
  }
  return mixed;
}

TEST(LowerProperty, InvalidBytesEachBecomeOneReplacement) {
  SEED_TRACE();
  auto random = Random(3);
  for (int i = 0; i < 20000; ++i) {
    const MixedText mixed = RandomMixedText(random);
    ASSERT_EQ(Lower(mixed.text), mixed.lowered);
  }
}

TEST(LowerProperty, ValidIdempotentAndAsciiOnlyChangesCapitals) {
  SEED_TRACE();
  auto random = Random(4);
  for (int i = 0; i < 20000; ++i) {
    const std::string text =
        i % 2 == 0 ? HostileBytes(random, 50) : RandomMixedText(random).text;
    const std::string lowered = Lower(text);
    ASSERT_TRUE(IsValidUtf8(lowered)) << text;
    ASSERT_EQ(Lower(lowered), lowered) << text;

    std::string ascii = text;
    for (char& c : ascii) c = static_cast<char>(c & 0x7F);
    const std::string asciiLowered = Lower(ascii);
    ASSERT_EQ(asciiLowered.size(), ascii.size());
    for (size_t k = 0; k < ascii.size(); ++k) {
      const char c = ascii[k];
      ASSERT_EQ(asciiLowered[k], c >= 'A' && c <= 'Z' ? c + 32 : c) << ascii;
    }
  }
}

// The bytes where a decoder's ranges begin and end.
const std::vector<char> kEdgeBytes = {
    '\x00', '\x41', '\x7F', '\x80', '\x8F', '\x90', '\x9F', '\xA0', '\xBF',
    '\xC1', '\xC2', '\xDF', '\xE0', '\xED', '\xF0', '\xF4', '\xF5', '\xFF'};

// Lowering as the strict validator above reads the text: at each place the
// character its first byte announces, decoded and lowered here when the
// validator takes it, else one U+FFFD for that byte alone.
std::string LowerByValidator(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto first = static_cast<unsigned char>(text[i]);
    const size_t length = first < 0x80   ? 1
                          : first < 0xE0 ? 2
                          : first < 0xF0 ? 3
                                         : 4;
    if (i + length > text.size() || !IsValidUtf8(text.substr(i, length))) {
      out += kReplacement;
      ++i;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t codePoint = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      codePoint =
          codePoint << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out += Encode(static_cast<uint32_t>(
        utf8proc_tolower(static_cast<utf8proc_int32_t>(codePoint))));
    i += length;
  }
  return out;
}

TEST(LowerProperty, AgreesWithTheStrictValidatorOnEveryShortSequence) {
  // Any first byte, then up to three of the edge bytes: every way a
  // sequence can start, end early, run long or be overlong.
  std::vector<std::string> texts;
  for (int lead = 0; lead < 256; ++lead)
    texts.emplace_back(1, static_cast<char>(lead));
  for (size_t start = 0, length = 1; length < 4; ++length) {
    const size_t end = texts.size();
    for (size_t i = start; i < end; ++i) {
      for (char next : kEdgeBytes) texts.push_back(texts[i] + next);
    }
    start = end;
  }
  for (const std::string& text : texts) {
    ASSERT_EQ(Lower(text), LowerByValidator(text))
        << ::testing::PrintToString(text);
  }
}

TEST(LowerProperty, AgreesWithTheStrictValidatorOnRandomText) {
  SEED_TRACE();
  auto random = Random(6);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (size_t n = Below(random, 40); n > 0; --n) {
      switch (Below(random, 3)) {
        case 0:
          text += kEdgeBytes[Below(random, kEdgeBytes.size())];
          break;
        case 1:
          text += Encode(RandomCodePoint(random));
          break;
        default:
          text += static_cast<char>(Below(random, 256));
      }
    }
    ASSERT_EQ(Lower(text), LowerByValidator(text))
        << ::testing::PrintToString(text);
  }
}

std::string RandomPath(std::mt19937_64& random, const std::string& root) {
  static const char* const kElements[] = {"",  ".", "..", "a",
                                          "b", "c", "f",  "..."};
  std::string path = root;
  for (size_t n = Below(random, 9); n > 0; --n) {
    if (!path.empty() || Below(random, 4) == 0) path += '/';
    path += kElements[Below(random, 8)];
  }
  return path;
}

void ExpectCleanShape(const std::string& cleaned) {
  if (cleaned == "." || cleaned == "/") return;
  const bool absolute = cleaned[0] == '/';
  bool leading = true;  // still in the run of ".." a relative path starts with
  size_t start = absolute ? 1 : 0;
  for (;;) {
    const size_t end = cleaned.find('/', start);
    const std::string element = cleaned.substr(start, end - start);
    ASSERT_FALSE(element.empty() || element == ".") << cleaned;
    if (element == "..") {
      ASSERT_TRUE(leading && !absolute) << cleaned;
    } else {
      leading = false;
    }
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

bool SamePlace(const std::string& a, const std::string& b, int dirFd) {
  struct stat first {
  }, second{};
  return fstatat(dirFd, a.c_str(), &first, 0) == 0 &&
         fstatat(dirFd, b.c_str(), &second, 0) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

TEST(CleanPathProperty, IdempotentTidyAndSamePlace) {
  SEED_TRACE();
  auto random = Random(5);
  // a/b/c and b/c as directories, f as a file in each: no symlinks anywhere.
  char dirTemplate[] = "/tmp/sqlimport-paths-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string root = std::filesystem::canonical(dirTemplate).string();
  std::filesystem::create_directories(root + "/a/b/c");
  std::filesystem::create_directories(root + "/b/c");
  for (const char* dir : {"", "/a", "/a/b", "/a/b/c", "/b", "/b/c"}) {
    std::ofstream(root + dir + "/f");
  }
  const std::string work = root + "/a/b";
  const int workFd = open(work.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(workFd, 0);
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    // Relative ones are taken from a/b, absolute ones climb out of the tree
    // and back.
    const std::string path = RandomPath(random, i % 2 == 0 ? "" : root);
    const std::string cleaned = CleanPath(path);
    ASSERT_EQ(CleanPath(cleaned), cleaned) << path;
    ASSERT_NO_FATAL_FAILURE(ExpectCleanShape(cleaned)) << path;
    struct stat st {};
    if (fstatat(workFd, path.empty() ? "." : path.c_str(), &st, 0) == 0) {
      ++compared;
      ASSERT_TRUE(SamePlace(path.empty() ? "." : path, cleaned, workFd))
          << path << " cleaned to " << cleaned;
    }
  }
  close(workFd);
  std::filesystem::remove_all(root);
  EXPECT_GT(compared, 1000) << "too few paths exist to compare places";
}

}  // namespace
