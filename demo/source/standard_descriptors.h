#pragma once

// Makes sure descriptors 0-2 are open before the tool opens anything of its
// own, so that its option file and pipes get 3 or above: on 1 or 2 the
// shell's capture would take their place, on 0 the script would. A closed
// one gets /dev/null, or, where that can't be opened (a root without it), a
// placeholder that nothing can be read from or written to. Each is
// close-on-exec: the shell gets 1 and 2 from the capture anyway, and a
// script read from a standard input the caller closed fails as it would
// without the tool. Returns 0, or the error number when one of them had to
// stay closed; the tool then starts nothing.
int EnsureStandardDescriptors();
