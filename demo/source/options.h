#pragma once

#include <string>
#include <unordered_map>
#include <vector>

using ParaMap = std::unordered_map<std::string, std::string>;

constexpr char kDefaultHost[] = "localhost";

// The password used when -p is not given; fixed when the tool is built.
// Empty in a build without one (the Debian package, the static tarball).
const char* DefaultPassword();
bool HasDefaultPassword();

// The options with their defaults; the script defaults to "1.sql" in the
// program directory. "-p" is there only in a build with a default password.
ParaMap DefaultParaMap(const std::string& programDirectory);

// Lays the command line (argument 0 is the invocation name) over `paraMap`.
// Every argument is a key for the one after it, so the pairs overlap; keys
// are lowered, values lowered and trimmed, and a last argument gets the empty
// text. Returns the indexes of the arguments that served as the value of
// "-p", so that the caller can hide them.
std::vector<int> ScanArgs(ParaMap& paraMap, int argc, const char* const* argv);

// Overwrites each of the given arguments with 'x' characters of the same
// length, so that ps and /proc/<pid>/cmdline no longer show them.
void HideArguments(char** argv, const std::vector<int>& indexes);
