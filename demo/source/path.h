#pragma once

#include <optional>
#include <string>
#include <string_view>

// Lexical cleaning, without touching the file system: runs of slashes become
// one, "." elements go, ".." removes the element before it (dropped at the
// start of an absolute path, kept at the start of a relative one), no
// trailing slash except for "/", and an empty result becomes ".".
std::string CleanPath(std::string_view path);

// The invocation name up to and including its last slash, cleaned.
std::string DirectoryPart(std::string_view invocationName);

// The working directory: $PWD when it is absolute and names the same file as
// ".", else what getcwd() says; nothing when it can't be determined.
std::optional<std::string> WorkingDirectory();

// The program directory for a directory part, made absolute against
// `workingDirectory` when relative, with backslashes turned into slashes.
std::string AbsoluteProgramDirectory(const std::string& directoryPart,
                                     const std::string& workingDirectory);

// The program directory: the directory part of the invocation name (argument
// zero), made absolute against the working directory. That is the working
// directory only when the name has no slash (found through PATH). Ends the
// process with status 0, printing nothing, when the working directory is
// needed and unknown.
std::string GetCurrentDirectory(std::string_view invocationName);
