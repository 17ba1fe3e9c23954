#include "command.h"

#include <gtest/gtest.h>

namespace {

ParaMap Values(const std::string& password) {
  return ParaMap{{"-port", "3306"},     {"-h", "localhost"},
                 {"-u", "root"},        {"-p", password},
                 {"-database", "test"}, {"-path", "/a/1.sql"}};
}

TEST(ComposeCommandTest, PasswordGoesToTheOptionFileOnly) {
  const ImportCommand command = ComposeCommand(Values("se\"cret"));
  EXPECT_EQ(command.text,
            "mysql --defaults-extra-file=/dev/fd/3 -P '3306' -h 'localhost' "
            "-u'root' --database='test' < '/a/1.sql'");
  EXPECT_EQ(command.optionFile, "[client]\npassword=\"se\\\"cret\"\n");
  EXPECT_FALSE(command.err);
}

TEST(ComposeCommandTest, EmptyValuesLeaveBareOptionsAndEmptyWords) {
  const ImportCommand command = ComposeCommand(ParaMap{{"-p", ""}});
  EXPECT_EQ(command.text, "mysql -P '' -h '' -u'' -p'' --database='' < ''");
  EXPECT_EQ(command.optionFile, "");
  EXPECT_FALSE(command.err);
}

TEST(ComposeCommandTest, NoPasswordAtAllNeverPrompts) {
  // No -p and no built-in password: at a terminal too, the client decides
  // from its own option files or MYSQL_PWD.
  ParaMap values = Values("");
  values.erase("-p");
  const ImportCommand command = ComposeCommand(values, 3, true);
  EXPECT_EQ(command.text,
            "mysql -P '3306' -h 'localhost' -u'root' --database='test' < "
            "'/a/1.sql'");
  EXPECT_EQ(command.optionFile, "");
}

TEST(ComposeCommandTest, QuotesEveryValue) {
  ParaMap values = Values("");
  values["-u"] = "o'brien";
  values["-database"] = "a b;c";
  values["-path"] = "/x/$(id).sql";
  EXPECT_EQ(ComposeCommand(values).text,
            "mysql -P '3306' -h 'localhost' -u'o'\\''brien' -p'' "
            "--database='a b;c' < "
            "'/x/$(id).sql'");
}

TEST(ComposeCommandTest, ScriptFromTheToolIsNotRedirectedIn) {
  // A compressed script reaches the client through the tool's pipe, its
  // standard input: the path is not on the line at all.
  ParaMap values = Values("pw");
  values["-path"] = "/x/$(id).sql.gz";
  EXPECT_EQ(ComposeCommand(values, 3, true, true).text,
            "mysql --defaults-extra-file=/dev/fd/3 -P '3306' -h 'localhost' "
            "-u'root' --database='test'");
}

TEST(ComposeCommandTest, OptionFileDescriptorAndPromptingFollowTheSetting) {
  // Another descriptor number is named as it is.
  EXPECT_EQ(ComposeCommand(Values("pw"), 5, true).text,
            "mysql --defaults-extra-file=/dev/fd/5 -P '3306' -h 'localhost' "
            "-u'root' --database='test' < '/a/1.sql'");
  // Without a terminal an empty password passes no password at all: the
  // client never prompts (and never reads the script as the answer), and
  // uses its own sources.
  const ImportCommand quiet = ComposeCommand(Values(""), 4, false);
  EXPECT_EQ(quiet.text,
            "mysql -P '3306' -h 'localhost' -u'root' --database='test' < "
            "'/a/1.sql'");
  EXPECT_EQ(quiet.optionFile, "");
  EXPECT_FALSE(quiet.err);
}

TEST(ComposeCommandTest, RefusesAPasswordLineOverTheClientsLimit) {
  // The line is password="..." : 11 bytes around the escaped value.
  const size_t fits = kMaxOptionLine - 11;
  EXPECT_FALSE(ComposeCommand(Values(std::string(fits, 'a'))).err);
  const ImportCommand tooLong =
      ComposeCommand(Values(std::string(fits + 1, 'a')));
  EXPECT_EQ(tooLong.err, "password too long for an option file");
  EXPECT_EQ(tooLong.optionFile, "");
  // Escapes count: half as many quotes fill the same line.
  EXPECT_TRUE(ComposeCommand(Values(std::string(fits / 2 + 1, '"'))).err);
}

}  // namespace
