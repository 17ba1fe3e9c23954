// Runs every command line of the fuzz corpus through the real /bin/sh, with
// a `mysql` function that prints its words and the script it was handed.
// A function rather than the recording stand-in (standin/mysql): what is
// checked is only the shell's reading of the text, which a function sees
// exactly as a program would, and the fuzz run replays thousands of inputs
// through here, where the stand-in's own records would cost a dozen
// processes each and a scratch directory to read back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "command.h"
#include "fuzz/compose_check.h"
#include "options.h"
#include "test_process.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shell opens the script before it calls the client, so it must exist;
// true when it could be made as a regular file inside `top`.
bool MakeScript(const fs::path& top, const fs::path& work,
                const std::string& path, const std::string& content) {
  if (path.empty() || path.back() == '/') return false;
  const fs::path file = fs::weakly_canonical(work / path);
  const std::string inside = file.string();
  if (inside.rfind(top.string() + "/", 0) != 0) return false;
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error || fs::is_directory(file)) return false;
  std::ofstream(file, std::ios::binary) << content;
  return fs::is_regular_file(file);
}

TEST(ComposeCorpus, ShellYieldsExactlyTheClientWords) {
  char dirTemplate[] = "/tmp/sqlimport-corpus-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path top = fs::canonical(dirTemplate);
  // Deep enough that a few leading ".." stay inside `top`.
  const fs::path work = top / "w/w/w/w";
  fs::create_directories(work);

  // The fuzz run replays what it found through here as well.
  const char* corpus = std::getenv("SQLIMPORT_CORPUS_DIR");
  if (corpus == nullptr) corpus = SQLIMPORT_FUZZ_CORPUS;
  int ranThroughShell = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().string());
    std::vector<std::string> args = SplitArguments(ReadFile(entry.path()));
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    ParaMap paraMap = DefaultParaMap(work.string());
    ScanArgs(paraMap, static_cast<int>(argv.size()), argv.data());
    const ImportCommand command = ComposeCommand(paraMap);
    EXPECT_EQ(CheckComposed(paraMap, command), std::nullopt);

    const ShellWords expected = ExpectedWords(paraMap);
    const std::string marker = "script of " + entry.path().filename().string();
    if (!MakeScript(top, work, *expected.input, marker)) continue;
    ++ranThroughShell;
    std::string printed;
    for (const std::string& word : expected.words) printed += word + '\0';
    const ProcessResult run = RunProgram(
        {"/bin/sh", "-c",
         "mysql() { printf '%s\\0' mysql \"$@\"; cat; }\n" + command.text},
        work.string());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, printed + marker) << command.text;
  }
  EXPECT_GT(ranThroughShell, 0);
  fs::remove_all(top);
}

}  // namespace
