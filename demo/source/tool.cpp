#include "tool.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <new>
#include <string>

#include "import.h"
#include "option_file.h"
#include "options.h"
#include "outcome.h"
#include "path.h"
#include "signals.h"
#include "standard_descriptors.h"
#include "usage.h"

namespace {

constexpr char kOutOfMemory[] = "out of memory";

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

// The options read and the import run, with both copies of a failure
// report; what became of the script.
Outcome Import(int argc, char** argv, OptionFile optionFile, int setupError) {
  const std::string path =
      GetCurrentDirectory(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  ParaMap paraMap = DefaultParaMap(path);
  HideArguments(argv, ScanArgs(paraMap, argc, argv));

  const ExecResult result =
      Exec_Shell(paraMap, std::move(optionFile), setupError);
  if (result.err) WriteFailureReport(result.out, *result.err);
  return result.outcome;
}

}  // namespace

int RunTool(int argc, char** argv) {
  if (AnswerHelpOrVersion(argc, argv)) return 0;
  const int descriptorError = EnsureStandardDescriptors();
  // Before any other descriptor, so that the option file takes the lowest
  // number the caller left free; not at all where that could be 0-2, since
  // nothing will start.
  OptionFile optionFile;
  if (descriptorError == 0) optionFile = CreateOptionFile();
  PrepareSignals();
  KeepOutOfCores();

  // Nothing runs until the shell starts, and memory can run short only
  // before that.
  Outcome outcome = Outcome::kNothingRan;
  try {
    outcome = Import(argc, argv, std::move(optionFile), descriptorError);
  } catch (const std::bad_alloc&) {
    // Memory can run short only before the shell starts (the job's wait
    // goes on without what it can't have), so before either copy of a
    // report; the echo line is printed when it could be composed. Written
    // without taking any memory, in the job's own words for a shortage.
    WriteFailureReport("", kOutOfMemory);
    WriteFailureReport("", kOutOfMemory);
  }
  // A stopped tool ends the way the signal would have ended it.
  if (StopSignal() != 0) EndBySignal(StopSignal());
  // 0 in every orderly end, unless the caller asked to be told more.
  return ExitStatusFor(outcome, std::getenv("SQLIMPORT_EXIT_STATUS"));
}
