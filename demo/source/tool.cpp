#include "tool.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <string>

#include "import.h"
#include "option_file.h"
#include "options.h"
#include "path.h"
#include "signals.h"
#include "standard_descriptors.h"
#include "usage.h"

namespace {

// The tool's memory holds the password: no core of it, ever. Where the
// system refuses that (a seccomp filter), a core size limit of 0 still
// keeps the core from being written; the job inherits that limit.
void KeepOutOfCores() {
  if (prctl(PR_SET_DUMPABLE, 0) != 0) {
    struct rlimit core {};
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
      core.rlim_cur = 0;
      setrlimit(RLIMIT_CORE, &core);
    }
  }
}

}  // namespace

int RunTool(int argc, char** argv) {
  if (AnswerHelpOrVersion(argc, argv)) return 0;
  const int descriptorError = EnsureStandardDescriptors();
  // Before any other descriptor, so that the option file takes the lowest
  // number the caller left free.
  OptionFile optionFile = CreateOptionFile();
  PrepareSignals();
  KeepOutOfCores();
  // Orphans of the job come to the tool, so that a stop reaches them. A stop
  // asks the kernel whether it worked, and its report says when not.
  static_cast<void>(prctl(PR_SET_CHILD_SUBREAPER, 1));

  const std::string path =
      GetCurrentDirectory(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  ParaMap paraMap = DefaultParaMap(path);
  HideArguments(argv, ScanArgs(paraMap, argc, argv));

  const auto [out, err] =
      Exec_Shell(paraMap, std::move(optionFile), descriptorError);
  if (err) WriteFailureReport(out, *err);
  // A stopped tool ends the way the signal would have ended it.
  if (StopSignal() != 0) EndBySignal(StopSignal());
  return 0;
}
