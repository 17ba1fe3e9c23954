/*
 * Builds the option map in layers: defaults first, then the command line, where a later value
 * replaces an earlier one for the same key. Hiding must come after the scan, which copies the
 * values out of argv.
 */
#include "options.h"

#include <cstring>

#include "text.h"

ParaMap DefaultParaMap(const std::string& programDirectory) {
  ParaMap paraMap{
      {"-h", kDefaultHost},  {"-port", "3306"},
      {"-u", "root"},        {"-path", programDirectory + "/1.sql"},
      {"-database", "test"},
  };
  // Without a built-in password "-p" stays unset, which is not "-p ''".
  if (HasDefaultPassword()) paraMap["-p"] = DefaultPassword();
  return paraMap;
}

std::vector<int> ScanArgs(ParaMap& paraMap, int argc, const char* const* argv) {
  std::vector<int> passwordIndexes;
  for (int i = 1; i < argc; ++i) {
    std::string key = Lower(argv[i]);
    if (i + 1 < argc) {
      if (key == "-p") passwordIndexes.push_back(i + 1);
      // "-h db -p x" stores "-h"="db", "db"="-p" and "-p"="x"; the last "x" gets the empty text.
      paraMap[std::move(key)] = Trim(Lower(argv[i + 1]));
    } else {
      paraMap[std::move(key)] = std::string();
    }
  }
  return passwordIndexes;
}

void HideArguments(char** argv, const std::vector<int>& indexes) {
  for (int i : indexes) std::memset(argv[i], 'x', std::strlen(argv[i]));
}
