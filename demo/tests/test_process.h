#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  std::string out;  // standard output only
  int status = -1;  // the wait status, -1 when the program could not start
};

// Runs `argv[0]` (a path) with `argv`, standard input from /dev/null, in
// `directory` when it is not empty, and returns what it wrote on standard
// output.
ProcessResult RunProgram(const std::vector<std::string>& argv,
                         const std::string& directory = "");
