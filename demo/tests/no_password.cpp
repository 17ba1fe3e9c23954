// The tool as the published builds have it, with no password built in,
// whatever this build was configured with: linked before the library, this
// definition is the one taken, and the library's is left out.
#include "options.h"

const char* DefaultPassword() { return ""; }
bool HasDefaultPassword() { return false; }
