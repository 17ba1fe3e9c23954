#pragma once

// The whole tool, as main runs it: answers --help and --version; sets the
// process up (descriptors 0-2, the option file, signals, no core); reads the
// options and runs the import, printing the echo line and, when the import
// fails, the failure report twice. Returns the exit status, which is 0; a
// tool stopped by a signal ends by that signal instead.
int RunTool(int argc, char** argv);
