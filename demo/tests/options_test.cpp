/*
 * Checks how an argument list becomes the option map, which arguments are reported as passwords,
 * and how those are overwritten in place. Scan lays the arguments over the defaults for "/app",
 * and Six reads the result back in a fixed key order, so each table row compares two plain
 * vectors. The reported indexes are what HideArguments takes, and both count the program name as
 * 0.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// An option that is not set at all, which differs from an empty one.
constexpr char kUnset[] = "(unset)";

// The six values the runner reads, in its order.
std::vector<std::string> Six(const ParaMap& paraMap) {
  std::vector<std::string> values;
  for (const char* key : {"-port", "-h", "-u", "-p", "-database", "-path"}) {
    const auto it = paraMap.find(key);
    // A missing key and an empty value must stay apart here: {"-h"} with nothing after it gives
    // the host "", not "(unset)".
    values.push_back(it == paraMap.end() ? kUnset : it->second);
  }
  return values;
}

ParaMap Scan(std::vector<const char*> args) {
  // The program name has to fill index 0, since the scan gets the whole argv.
  args.insert(args.begin(), "sqlimport");
  ParaMap paraMap = DefaultParaMap("/app");
  ScanArgs(paraMap, static_cast<int>(args.size()), args.data());
  return paraMap;
}

TEST(ScanArgsTest, Table) {
  // A build without a default password leaves -p unset, not empty.
  const std::string pw = HasDefaultPassword() ? DefaultPassword() : kUnset;
  struct {
    std::vector<const char*> args;
    // port, host, user, password, database, path
    std::vector<std::string> expected;
  } const cases[] = {
      {{}, {"3306", "localhost", "root", pw, "test", "/app/1.sql"}},
      {{"-database", "Shop", "-path", "/Data/Dump.SQL"},
       {"3306", "localhost", "root", pw, "shop", "/data/dump.sql"}},
      // -P is the password: names are lowered before they are matched.
      {{"-P", "Secret"},
       {"3306", "localhost", "root", "secret", "test", "/app/1.sql"}},
      {{"-PORT", "3307"},
       {"3307", "localhost", "root", pw, "test", "/app/1.sql"}},
      {{"-Port", "x"}, {"x", "localhost", "root", pw, "test", "/app/1.sql"}},
      {{"-h"}, {"3306", "", "root", pw, "test", "/app/1.sql"}},
      {{"-u", "  a b  "},
       {"3306", "localhost", "a b", pw, "test", "/app/1.sql"}},
      {{"-u", "\tadmin "},
       {"3306", "localhost", "\tadmin", pw, "test", "/app/1.sql"}},
      {{" -h", "db"}, {"3306", "localhost", "root", pw, "test", "/app/1.sql"}},
      {{"-u", "a", "-u", "b"},
       {"3306", "localhost", "b", pw, "test", "/app/1.sql"}},
      {{"-u", "-p"}, {"3306", "localhost", "-p", "", "test", "/app/1.sql"}},
      {{"-database", "-h", "third"},
       {"3306", "third", "root", pw, "-h", "/app/1.sql"}},
      {{"-u", "\u00C4DMIN"},
       {"3306", "localhost", "\u00E4dmin", pw, "test", "/app/1.sql"}},
      {{"-U", "\xFF"},
       {"3306", "localhost", "\xEF\xBF\xBD", pw, "test", "/app/1.sql"}},
  };
  // Pairs overlap, because a value is also tried as a name. In {"-database", "-h", "third"} the
  // database becomes "-h" and the host "third". Trimming takes spaces but leaves a tab, and it
  // does not apply to names: " -h" sets no host.
  for (const auto& c : cases) {
    EXPECT_EQ(Six(Scan(c.args)), c.expected)
        << "args: " << ::testing::PrintToString(c.args);
  }
}

TEST(ScanArgsTest, EveryArgumentIsAlsoAKey) {
  const ParaMap paraMap = Scan({"-U", "Bob", "-x"});
  EXPECT_EQ(paraMap.at("bob"), "-x");
  EXPECT_EQ(paraMap.at("-x"), "");
}

TEST(ScanArgsTest, ReportsEachArgumentThatServedAsThePassword) {
  struct {
    std::vector<const char*> args;
    std::vector<int> expected;
  } const cases[] = {
      {{}, {}},
      {{"-u", "a"}, {}},
      {{"-p", "a", "-P", "b"}, {2, 4}},
      {{"-p", "-p", "s"}, {2, 3}},
      {{"-u", "-p"}, {}},
      {{"-database", "-p", "s"}, {3}},
  };
  // Scan drops the returned list, so ScanArgs is called directly. In {"-p", "-p", "s"} the second
  // "-p" is the first one's value and "s" the second one's, hence 2 and 3. A "-p" at the end has
  // no value to report.
  for (const auto& c : cases) {
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "sqlimport");
    ParaMap paraMap;
    EXPECT_EQ(ScanArgs(paraMap, static_cast<int>(args.size()), args.data()),
              c.expected);
  }
}

TEST(HideArgumentsTest, OverwritesInPlaceKeepingTheLength) {
  // Writable arrays, as the bytes are changed where they stand. The accented letter takes two
  // bytes, so the secret is seven bytes long and becomes seven "x".
  char name[] = "sqlimport", flag[] = "-p", secret[] = "S3cr\xC3\xA9t";
  char* argv[] = {name, flag, secret, nullptr};
  HideArguments(argv, {2});
  EXPECT_STREQ(argv[1], "-p");
  EXPECT_STREQ(argv[2], "xxxxxxx");
  // Compares pointers: the entry must still point at the same buffer, not at a masked copy.
  EXPECT_EQ(argv[2], secret);
}

}  // namespace
