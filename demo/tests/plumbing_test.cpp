/*
 * Checks the two ways of telling that a script path leads back to the tool's own descriptors.
 * NamesToolPlumbing goes by the spelling of the path, with the option file's number and the
 * working directory passed in, so its cases need no real files. IsOpenAs goes by the file a path
 * reaches, which also covers symlinks, so its test opens a memory file and a pipe and links to
 * them.
 */
#include "plumbing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "proc_mounted.h"
#include "unique_fd.h"

namespace {

TEST(NamesToolPlumbingTest, EverySpellingOfTheOutputAndOptionFile) {
  // Here 5 is the option file's number. A descriptor is matched by value, so "05" counts as 5,
  // while "1x" and the oversized number must not pass for 1.
  const std::pair<std::string, bool> cases[] = {
      {"/dev/stdout", true},
      {"/dev/stderr", true},
      {"/dev/fd/1", true},
      {"/dev/fd/2", true},
      {"/proc/self/fd/1", true},
      {"/proc/thread-self/fd/2", true},
      {"/dev/fd/5", true},
      {"/proc/self/fd/05", true},
      // Repeated slashes, "." and ".." are cleaned away first.
      {"/dev//fd/1", true},
      {"/dev/fd//2", true},
      {"/dev/./stdout", true},
      {"/dev/fd/./1", true},
      {"//dev/stderr/", true},
      {"/proc/self/./fd/5", true},
      {"/proc/thread-self//fd/5", true},
      {"/tmp/../dev/fd/1", true},
      // Relative ones are taken from the working directory, /dev here.
      {"stdout", true},
      {"./stderr", true},
      {"fd/1", true},
      {"fd//2", true},
      {"../dev/fd/5", true},
      {"../proc/self/fd/1", true},
      // The caller's own descriptors and files are fine.
      {"/dev/stdin", false},
      {"/dev/fd/0", false},
      {"/dev/fd/3", false},
      {"/dev/fd/63", false},
      {"/dev/fd/", false},
      {"/dev/fd/1x", false},
      {"/dev/fd/10000000001", false},
      {"/dev/null", false},
      {"stdin", false},
      {"/srv/dump.sql", false},
      {"1.sql", false},
  };
  for (const auto& [path, plumbing] : cases) {
    EXPECT_EQ(NamesToolPlumbing(path, 5, std::string("/dev")), plumbing)
        << path;
  }
  // Without an option file its number is nobody's.
  EXPECT_FALSE(NamesToolPlumbing("/dev/fd/5", -1, std::string("/dev")));
  // Elsewhere a relative name is a file there.
  EXPECT_FALSE(NamesToolPlumbing("stdout", 5, std::string("/srv")));
  // Joined to /srv and cleaned, this becomes /dev/stdout, so starting elsewhere does not hide it.
  EXPECT_TRUE(NamesToolPlumbing("../dev/stdout", 5, std::string("/srv")));
  // With the working directory unknown, a relative name can't be opened.
  EXPECT_FALSE(NamesToolPlumbing("stdout", 5, std::nullopt));
  // An absolute path needs no working directory, so it is still recognized.
  EXPECT_TRUE(NamesToolPlumbing("/dev//stdout", 5, std::nullopt));
}

TEST(IsOpenAsTest, TheSameFileByAnyPathOrLink) {
  if (!ProcMounted()) GTEST_SKIP() << "/proc is not mounted here";
  // A memory file has no name in any directory, so the paths below reach it through its
  // descriptor.
  const UniqueFd memory(memfd_create("plumbing-test", MFD_CLOEXEC));
  ASSERT_GE(memory.fd, 0);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd reader(ends[0]);
  const UniqueFd writer(ends[1]);
  const std::string n = std::to_string(memory.fd);

  char dirTemplate[] = "/tmp/sqlimport-plumbing-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::filesystem::path dir = dirTemplate;
  // One link points at the descriptor itself, the other at the directory of descriptors, so the
  // second puts the symlink in the middle of the path.
  std::filesystem::create_symlink("/dev/fd/" + n, dir / "x.sql");
  std::filesystem::create_symlink("/dev/fd", dir / "fds");
  // Names the writing end, while the list checked below holds the reading end. The match therefore
  // has to rest on the file's identity, not on descriptor numbers.
  const std::string pipeName =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(writer.fd);
  const std::pair<std::string, bool> cases[] = {
      {"/dev/fd/" + n, true},
      {"/dev//fd/" + n, true},
      {"/proc/self/./fd/" + n, true},
      {"/proc/thread-self//fd/" + n, true},
      {"/proc/" + std::to_string(getpid()) + "/fd/" + n, true},
      {dir / "x.sql", true},
      {(dir / "fds").string() + "/" + n, true},
      // Either end of the pipe is the same pipe.
      {pipeName, true},
      {"/dev/fd/" + std::to_string(reader.fd), true},
      {"/dev/null", false},
      {dir.string(), false},
      {(dir / "missing").string(), false},
  };
  for (const auto& [path, same] : cases) {
    // The -1 stands for a descriptor that is not open. It must neither match a path that can't be
    // looked up, such as "missing", nor stop the later entries from being compared.
    EXPECT_EQ(IsOpenAs(path, {-1, memory.fd, reader.fd}), same) << path;
  }
  // The file is still open, but it is not among the descriptors asked about; an empty list matches
  // nothing.
  EXPECT_FALSE(IsOpenAs("/dev/fd/" + n, {reader.fd}));
  EXPECT_FALSE(IsOpenAs("/dev/fd/" + n, {}));
  // Removes the symlinks themselves and does not follow them into /dev/fd.
  std::filesystem::remove_all(dir);
}

}  // namespace
