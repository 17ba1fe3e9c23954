// Runs every command line of the fuzz corpus through the real /bin/sh, with
// a `mysql` function that prints its words and the script it was handed.
// A function rather than the recording stand-in (standin/mysql): what is
// checked is only the shell's reading of the text, which a function sees
// exactly as a program would, and the fuzz run replays thousands of inputs
// through here, where the stand-in's own records would cost a dozen
// processes each and a scratch directory to read back.
//
// The replay accepts every input the fuzzer can make: a script the shell
// cannot open (a name too long, a folder that is not there) is left out,
// and it fails only where the shell and the model disagree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "command.h"
#include "fuzz/compose_check.h"
#include "options.h"
#include "test_process.h"

namespace fs = std::filesystem;

namespace {

using Composer = std::function<ImportCommand(const ParaMap&)>;

// A scratch folder, removed whatever happens. Its name is lower case, like
// every path the tool has scanned.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    const std::string stem =
        "/tmp/sqlimport-corpus-" + std::to_string(getpid());
    for (int n = 0; n < 1000 && path.empty(); ++n) {
      const std::string name = stem + "-" + std::to_string(n);
      if (mkdir(name.c_str(), 0700) == 0) path = name;
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Inside(const fs::path& top, const fs::path& path) {
  const std::string text = path.string();
  return text == top.string() || text.rfind(top.string() + "/", 0) == 0;
}

// Makes the script at `path`, relative to `work`, the way the shell will
// open it: folder by folder as the kernel walks them, so that in
// "nosuchdir/../f.sql" the folder exists. False, having made nothing outside
// `top`, when the shell could not open it there: a name too long, a folder
// that is a file, a path leading out of `top`.
bool MakeScript(const fs::path& top, const fs::path& work,
                const std::string& path, const std::string& content) {
  if (path.empty() || path.back() == '/') return false;
  fs::path at = work;
  fs::path relative(path);
  if (path.front() == '/') {
    if (!Inside(top, relative)) return false;
    at = top;
    relative = relative.lexically_relative(top);
  }
  std::error_code error;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    if (*part == "." || part->empty()) continue;
    // Only real folders made here are walked, so ".." means the parent.
    at = *part == ".." ? at.parent_path() : at / *part;
    if (!Inside(top, at)) return false;
    if (std::next(part) == relative.end()) break;
    if (!fs::is_directory(at, error) && !fs::create_directory(at, error)) {
      return false;
    }
  }
  if (at == top || fs::is_directory(at, error)) return false;
  std::ofstream(at, std::ios::binary) << content;
  return fs::is_regular_file(at, error);
}

struct Replay {
  int ranThroughShell = 0;
  std::vector<std::string> problems;  // "model: ..." or "shell: ..."
};

// Composes each input of `corpus` with `compose` and checks the command
// against the model and, wherever its script can exist, against /bin/sh.
Replay ReplayCorpus(const fs::path& corpus, const Composer& compose) {
  Replay replay;
  ScratchDir scratch;
  std::error_code error;
  const fs::path top = fs::canonical(scratch.path, error);
  // Deep enough that a few leading ".." stay inside `top`.
  const fs::path work = top / "w/w/w/w";
  if (error || !fs::create_directories(work, error)) {
    replay.problems.push_back("no scratch folder: " + error.message());
    return replay;
  }
  for (const auto& entry : fs::directory_iterator(corpus, error)) {
    const std::string name = entry.path().filename().string();
    std::vector<std::string> args = SplitArguments(ReadFile(entry.path()));
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    ParaMap paraMap = DefaultParaMap(work.string());
    ScanArgs(paraMap, static_cast<int>(argv.size()), argv.data());
    const ImportCommand command = compose(paraMap);
    if (const auto problem = CheckComposed(paraMap, command)) {
      replay.problems.push_back("model: " + name + ": " + *problem);
    }

    const ShellWords expected = ExpectedWords(paraMap);
    const std::string marker = "script of " + name;
    if (command.err || !MakeScript(top, work, *expected.input, marker)) {
      continue;
    }
    ++replay.ranThroughShell;
    std::string printed;
    for (const std::string& word : expected.words) printed += word + '\0';
    const ProcessResult run = RunProgram(
        {"/bin/sh", "-c",
         "mysql() { printf '%s\\0' mysql \"$@\"; cat; }\n" + command.text},
        work.string());
    if (run.status != 0 || run.out != printed + marker) {
      replay.problems.push_back("shell: " + name + ": " + command.text +
                                " gave status " + std::to_string(run.status));
    }
  }
  if (error) replay.problems.push_back("corpus: " + error.message());
  return replay;
}

ImportCommand Compose(const ParaMap& paraMap) {
  return ComposeCommand(paraMap);
}

// A corpus of one input per entry: the arguments after the program name.
fs::path WriteCorpus(const fs::path& dir,
                     const std::vector<std::vector<std::string>>& inputs) {
  fs::create_directories(dir);
  int number = 0;
  for (const auto& input : inputs) {
    std::string data;
    for (const std::string& arg : input) data += arg + '\0';
    if (!data.empty()) data.pop_back();
    std::ofstream(dir / std::to_string(++number), std::ios::binary) << data;
  }
  return dir;
}

TEST(ComposeCorpus, ShellYieldsExactlyTheClientWords) {
  // The fuzz run replays what it found through here as well, and may have
  // found nothing the shell can run.
  const char* found = std::getenv("SQLIMPORT_CORPUS_DIR");
  const Replay replay =
      ReplayCorpus(found ? found : SQLIMPORT_FUZZ_CORPUS, Compose);
  EXPECT_EQ(replay.problems, std::vector<std::string>{});
  if (found == nullptr) {
    EXPECT_GT(replay.ranThroughShell, 0);
  }
}

TEST(ComposeCorpus, ReplayLeavesOutWhatTheShellCannotOpen) {
  const ScratchDir corpora;
  const std::vector<std::vector<std::vector<std::string>>> cases = {
      {{"-path", std::string(300, 'a') + "/x.sql"}},
      {{"-path", "nosuchdir/../f.sql"}},
      {{"-path", "/dev/null"}},
  };
  int number = 0;
  for (const auto& inputs : cases) {
    const fs::path corpus =
        WriteCorpus(corpora.path / std::to_string(++number), inputs);
    SCOPED_TRACE(inputs[0][1]);
    EXPECT_EQ(ReplayCorpus(corpus, Compose).problems,
              std::vector<std::string>{});
  }
}

TEST(ComposeCorpus, ReplayFailsWhereTheShellReadsTheCommandDifferently) {
  const ScratchDir corpora;
  const fs::path corpus = WriteCorpus(corpora.path, {{"-database", "a b"}});
  // Leaves the database name unquoted: the shell splits it in two.
  const Composer unquoted = [](const ParaMap& paraMap) {
    ImportCommand command = ComposeCommand(paraMap);
    const std::string name = OptionValue(paraMap, "-database");
    const std::string quoted = "--database=" + ShellQuote(name);
    command.text.replace(command.text.find(quoted), quoted.size(),
                         "--database=" + name);
    return command;
  };
  const Replay replay = ReplayCorpus(corpus, unquoted);
  ASSERT_EQ(replay.ranThroughShell, 1);
  ASSERT_EQ(replay.problems.size(), 2u);
  EXPECT_EQ(replay.problems[0].rfind("model: ", 0), 0u);
  EXPECT_EQ(replay.problems[1].rfind("shell: ", 0), 0u);
}

}  // namespace
