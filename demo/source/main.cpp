#include <sys/prctl.h>

#include <string>

#include "import.h"
#include "option_file.h"
#include "options.h"
#include "output.h"
#include "path.h"
#include "signals.h"
#include "usage.h"

int main(int argc, char** argv) {
  if (AnswerHelpOrVersion(argc, argv)) return 0;
  EnsureStandardDescriptors();
  // Before any other descriptor, so that the option file takes the lowest
  // number the caller left free.
  OptionFile optionFile = CreateOptionFile();
  PrepareSignals();
  // The tool's memory holds the password: no core of it, ever.
  prctl(PR_SET_DUMPABLE, 0);
  // Orphans of the job come to the tool, so that a stop reaches them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  const std::string path =
      GetCurrentDirectory(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  ParaMap paraMap = DefaultParaMap(path);
  HideArguments(argv, ScanArgs(paraMap, argc, argv));

  const auto [out, err] = Exec_Shell(paraMap, std::move(optionFile));
  if (err) WriteFailureReport(out, *err);
  // A stopped tool ends the way the signal would have ended it.
  if (StopSignal() != 0) EndBySignal(StopSignal());
  return 0;
}
