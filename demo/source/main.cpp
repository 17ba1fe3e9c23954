#include <csignal>
#include <string>

#include "options.h"
#include "output.h"
#include "path.h"
#include "runner.h"
#include "usage.h"

int main(int argc, char** argv) {
  if (AnswerHelpOrVersion(argc, argv)) return 0;
  EnsureStandardDescriptors();
  // A reader that goes away must not kill the tool mid-import, and a
  // SIGCHLD ignored by whoever started us would make the child unwaitable.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGCHLD, SIG_DFL);

  const std::string path =
      GetCurrentDirectory(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  ParaMap paraMap = DefaultParaMap(path);
  HideArguments(argv, ScanArgs(paraMap, argc, argv));

  const auto [out, err] = Exec_Shell(paraMap);
  if (err) {
    WriteLine(out);
    WriteLine(*err);
  }
  return 0;
}
