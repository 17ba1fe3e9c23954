#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "options.h"

// The value of `key`; the empty text when it is missing.
std::string OptionValue(const ParaMap& paraMap, const std::string& key);

// Quotes `value` for /bin/sh so that it stays one literal word: wrapped in
// single quotes, each single quote inside written as '\''.
std::string ShellQuote(std::string_view value);

// Escapes `value` for a double-quoted value in a client option file.
std::string EscapeOptionValue(std::string_view value);

// The client reads option lines into a 4 KiB buffer; longer lines get split.
constexpr size_t kMaxOptionLine = 4000;

struct ImportCommand {
  std::string text;        // what /bin/sh -c runs; holds no password
  std::string optionFile;  // handed to the client on `optionFd`; may be ""
  std::optional<std::string> err;  // set when the command can't be run
};

// Composes the client's command line from the six options. A password
// travels in an option file that the client reads from descriptor
// `optionFd`, never in the text. An empty one passes no password of the
// tool's: a bare -p, so that the client asks for it, when `canPrompt` (there
// is a terminal to ask on; elsewhere the client would read the answer from
// the script); otherwise neither -p nor an option file, so that the client
// uses MYSQL_PWD, its own option files or no password. Without "-p" in
// `paraMap` at all it is the same as without a terminal. With
// `scriptFromTool` (a script the tool decodes) the client reads its standard
// input, the tool's pipe, instead of the script path redirected in.
ImportCommand ComposeCommand(const ParaMap& paraMap, int optionFd = 3,
                             bool canPrompt = true,
                             bool scriptFromTool = false);
