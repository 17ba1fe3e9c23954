#pragma once

// What the fuzz target and the corpus test share: how fuzz input becomes a
// command line, and what the composed command must mean to the shell and to
// the client.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "options.h"

// The arguments a fuzz input stands for: "sqlimport", then the input's
// NUL-separated pieces (an argument can hold no NUL, so nothing is lost).
std::vector<std::string> SplitArguments(std::string_view data);

struct ShellWords {
  std::vector<std::string> words;    // the simple command's words
  std::optional<std::string> input;  // the target of "<", when there is one
  std::optional<std::string> err;
};

// Reads `text` as /bin/sh would, for a deliberately tiny grammar: words made
// of a few safe unquoted characters, single-quoted parts and backslash
// escapes, separated by spaces, and one "<" redirection at the end. Anything
// else the shell might treat specially is an error, so a text that parses
// here means exactly these words to any POSIX shell.
ShellWords ParseShellWords(std::string_view text);

// The client's words and script the command must yield for these options.
ShellWords ExpectedWords(const ParaMap& paraMap);

// Reads the password back out of an option file the way the client's option
// reader does (comment stripping, quotes, backslash escapes). Nothing when
// the file is not one [client] group with one password line.
std::optional<std::string> ReadOptionFilePassword(std::string_view file);

// Checks `command` against `paraMap`: the text parses to exactly the expected
// words and script, and the option file reads back exactly the password.
// Returns a description of the first difference.
std::optional<std::string> CheckComposed(const ParaMap& paraMap,
                                         const ImportCommand& command);
