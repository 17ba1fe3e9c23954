#pragma once

#include "unique_fd.h"

// The pipe the shell's standard output and error both go to, made before
// the shell starts so that a script path can be checked against it. `error`
// is 0 or the error number from making it.
struct CapturePipe {
  UniqueFd reader;
  UniqueFd writer;
  int error = 0;
};
CapturePipe OpenCapturePipe();
