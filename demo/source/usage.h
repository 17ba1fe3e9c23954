#pragma once

// The project version, from CMake's project().
const char* Version();

// Answers a first command: when the only argument is exactly "--help" or
// "--version", prints the short usage or "sqlimport VERSION" on standard
// output and returns true; the caller then exits with status 0 and runs
// nothing. Anything else returns false without a word, and these words keep
// the option scan's rules (an unknown name is ignored).
bool AnswerHelpOrVersion(int argc, const char* const* argv);
