/*
 * Checks the path helpers in two ways. Cleaning a path, taking its directory part and making that
 * absolute are pure string work, so tables cover them without touching the file system.
 * WorkingDirectory depends on the process's real directory and on $PWD, so its tests run in a
 * fixture that builds a directory with a symlink to it and puts both settings back.
 */
#include "path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(CleanPathTest, Table) {
  // A ".." removes the name before it; with none left it is kept in a relative path and dropped at
  // the root. In "abc/def/../../../ghi/jkl/../../../mno" the first three leave "..", the next
  // three remove jkl and ghi and add another "..", which gives "../../mno".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"abc/", "abc"},
      {"/", "/"},
      {"//", "/"},
      {"///abc//def///", "/abc/def"},
      {"./abc/./def/.", "abc/def"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../abc/..", "/"},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"a\\b/../c", "c"},  // backslashes are ordinary characters here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(DirectoryPartTest, Table) {
  // The part ends at the last slash and is then cleaned, so "a/b/" gives "a/b", where dirname
  // would give "a".
  const Case cases[] = {
      {"", "."},
      {"sqlimport", "."},
      {"./sqlimport", "."},
      {"./tools/x", "tools"},
      {"../bin/x", "../bin"},
      {"/opt/tool/x", "/opt/tool"},
      {"/x", "/"},
      {"//x", "/"},
      {"a/b/", "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectoryPart(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(AbsoluteProgramDirectoryTest, Table) {
  // Unlike in CleanPath, backslashes become slashes here, in the part and in the working directory
  // alike. An absolute part ignores the working directory.
  struct {
    std::string part, workingDirectory, expected;
  } const cases[] = {
      {".", "/srv", "/srv"},
      {"tools", "/srv", "/srv/tools"},
      {"../bin", "/srv/app", "/srv/bin"},
      {"..", "/", "/"},
      {"/opt/tool", "/srv", "/opt/tool"},
      {"/", "/srv", "/"},
      {"a\\b", "/srv", "/srv/a/b"},
      {"/x\\y", "/srv", "/x/y"},
      {".", "/w\\d", "/w/d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AbsoluteProgramDirectory(c.part, c.workingDirectory), c.expected)
        << c.part << " in " << c.workingDirectory;
  }
}

// Changes into a directory reached through a symlink and restores the
// working directory and $PWD afterwards.
class WorkingDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    saved_ = fs::current_path();
    const char* pwd = getenv("PWD");
    savedPwd_ = pwd ? pwd : "";
    char tmpl[] = "/tmp/sqlimport-wd-XXXXXX";
    // Resolved to its canonical form so that the expected strings match what the system reports
    // even where /tmp is itself a symlink.
    root_ = fs::canonical(mkdtemp(tmpl));
    fs::create_directory(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    fs::current_path(root_ / "real");
  }
  void TearDown() override {
    // Leaves the temporary tree before deleting it. The saved path is absolute, so this works even
    // when a test has removed the current directory.
    std::filesystem::current_path(saved_);
    setenv("PWD", savedPwd_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path saved_, root_;
  std::string savedPwd_;
};

TEST_F(WorkingDirectoryTest, PrefersPwdWhenItNamesTheSameDirectory) {
  // The process stands in "real", so getting "link" back shows that $PWD was taken and not the
  // system's answer.
  const std::string link = (root_ / "link").string();
  setenv("PWD", link.c_str(), 1);
  EXPECT_EQ(WorkingDirectory(), link);
}

TEST_F(WorkingDirectoryTest, FallsBackToTheSystemWhenPwdIsUnusable) {
  const std::string real = (root_ / "real").string();
  // In turn an existing but different directory, a relative name, and a path that leads nowhere.
  for (const char* pwd : {"/", "link", "/nonexistent/dir"}) {
    setenv("PWD", pwd, 1);
    EXPECT_EQ(WorkingDirectory(), real) << "PWD=" << pwd;
  }
  unsetenv("PWD");
  EXPECT_EQ(WorkingDirectory(), real);
}

TEST_F(WorkingDirectoryTest, IsUnknownOnceTheDirectoryIsRemoved) {
  // Enters "real" through the link. Once removed, the directory is still the process's current one
  // but has no path, and with $PWD unset nothing else can name it.
  std::filesystem::current_path(root_ / "link");
  unsetenv("PWD");
  std::filesystem::remove(root_ / "real");
  EXPECT_EQ(WorkingDirectory(), std::nullopt);
}

}  // namespace
