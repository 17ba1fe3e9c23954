#pragma once

#include <string>
#include <string_view>

#include "option_file.h"
#include "options.h"
#include "script_source.h"
#include "status.h"

// The import from end to end: composes the client's command line from
// `paraMap`, prints it (the echo line), refuses a script path that names the
// tool's own plumbing, writes the password into `optionFile`, has /bin/sh run
// the command and waits for the job, and when that fails prints the failure
// report (the first of its two copies). `setupError`, when not 0, is the
// error number of a start-up step that left the tool unfit to run a job
// (see standard_descriptors.h): the run fails with it after the echo line,
// and nothing starts.
ExecResult Exec_Shell(const ParaMap& paraMap, OptionFile optionFile,
                      int setupError = 0);

// Runs `command` with /bin/sh -c and waits for it and its output (see
// shell.h for what the shell gets, job.h for the wait and a
// stop). The option file `optionFd` (unless -1) is readable on its number;
// `script`, the file the command redirects in, is what a progress line at
// the terminal follows; none when empty. A script that is the option file or
// one of the tool's pipes, by any path, is refused and nothing starts.
// `source`, where it is a compressed script (see script_source.h), is
// decoded into the shell's standard input instead; a file is checked whole
// first, and refused with nothing started when it is damaged.
ExecResult RunShell(const std::string& command, int optionFd,
                    const std::string& script = std::string(),
                    Script* source = nullptr);

// The failure report: the captured output, then the error, a line each.
// Exec_Shell prints it once and RunTool (tool.h) once more, so a failed run
// shows it twice.
void WriteFailureReport(std::string_view out, std::string_view err);
