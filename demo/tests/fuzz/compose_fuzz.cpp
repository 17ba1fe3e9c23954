// libFuzzer target: any command line, scanned and composed, must mean to the
// shell exactly the client's words and script, and to the client exactly the
// password, without any sanitizer report on the way.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command.h"
#include "compose_check.h"
#include "options.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args =
      SplitArguments({reinterpret_cast<const char*>(data), size});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  ParaMap paraMap = DefaultParaMap("/opt/sqlimport");
  const std::vector<int> hidden = ScanArgs(paraMap, argc, argv.data());
  const ImportCommand command = ComposeCommand(paraMap);
  if (const auto problem = CheckComposed(paraMap, command)) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    std::abort();
  }

  // Every hidden argument followed a "-p" and ends up all 'x'.
  const std::vector<std::string> before = args;
  HideArguments(argv.data(), hidden);
  for (int i : hidden) {
    const std::string& arg = args[static_cast<size_t>(i)];
    if (i < 2 || i >= argc ||
        Lower(before[static_cast<size_t>(i) - 1]) != "-p" ||
        arg.size() != before[static_cast<size_t>(i)].size() ||
        arg.find_first_not_of('x') != std::string::npos) {
      std::fprintf(stderr, "argument %d hidden wrongly\n", i);
      std::abort();
    }
  }
  return 0;
}
