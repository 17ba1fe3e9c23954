#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// The tool's own plumbing, which a script path must never name: the
// capture (the shell's standard output and error), the option file and the
// tool's other pipes. Reading the script from there would have the client
// run the option file as SQL and quote the password in its error, or have
// client and tool wait on each other for ever.

// Whether `path`, made absolute against `workingDirectory` (nothing when it
// is unknown) and cleaned lexically, names the shell's standard output or
// error, or descriptor `optionFd` (-1 when there is none): /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N or /proc/thread-self/fd/N, however
// spelt. Those name the shell's own descriptors, which the tool can't look
// at in advance, so only their names can be judged.
bool NamesToolPlumbing(std::string_view path, int optionFd,
                       const std::optional<std::string>& workingDirectory);

// The working directory as the kernel resolves relative paths against it
// (symlinks resolved); nothing when it can't be determined.
std::optional<std::string> PhysicalWorkingDirectory();

// Whether `path`, its links followed, is the very file one of `fds` is open
// on (the same device and inode), however it is spelt or linked to. Negative
// descriptors are skipped; a path that can't be looked at is none of them.
bool IsOpenAs(const std::string& path, std::initializer_list<int> fds);
