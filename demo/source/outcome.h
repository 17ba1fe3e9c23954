#pragma once

#include <string_view>

#include "status.h"

// What the client's error lines in the captured output say. The client
// writes each error as "ERROR 1064 (42000) at line 4: ..." when a statement
// of the script failed, and without "at line" when it failed before it read
// the script (it can't connect, is refused, the database is missing).
// The script's own output and the statement the client echoes can hold the
// same words, so no single line is trusted alone: any error that names a
// line means the script was read.
struct ClientErrors {
  bool any = false;             // some line has the client's error form
  bool lineNamed = false;       // some error names a line of the script
  bool connectionLost = false;  // some error is 2013 or 2006
  // The last error names no line and is the server's "Access denied ...
  // (using password: NO)": the client offered no password.
  bool lastRefusedWithoutPassword = false;
};
ClientErrors ReadClientErrors(std::string_view output);

// What became of a script whose shell exited by itself with a non-zero
// status `code` (not 128 + N), from the client's errors and whether the
// client was seen to have read some of the script (its read position):
// a lost connection leaves the last statement's fate unknown; an error at
// a line means the statements before it ran; an error at no line, or none
// from the client at all (the shell could not open the script or start the
// client), means nothing ran, unless the client was seen reading the
// script.
Outcome OutcomeOfFailure(const ClientErrors& errors, bool scriptRead);

// The exit status that tells `outcome` (0 to 3) when `setting`, the value
// of SQLIMPORT_EXIT_STATUS, is exactly "1"; else 0, as always.
int ExitStatusFor(Outcome outcome, const char* setting);
