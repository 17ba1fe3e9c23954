#pragma once

#include <unistd.h>

// Whether /proc is mounted. A build root (a bare chroot) may lack it; the
// unit tests that read it skip there with the reason, rather than fail or
// leave behind a child that holds CTest's pipe open.
inline bool ProcMounted() { return access("/proc/self/stat", R_OK) == 0; }
