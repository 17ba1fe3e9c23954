#pragma once

// System calls made without the C library: the result, or -errno, and
// errno left alone. The job's watcher starts as a process that shares the
// tool's memory (watcher_launch.h), and so the tool's errno and the C
// library's locks: there it may make no other kind of call.
//
// Where this build has no such calls (kRawSyscalls false), the C library's
// syscall() stands in, and the watcher gets memory of its own from the
// start.

#if defined(__x86_64__)

constexpr bool kRawSyscalls = true;

// The kernel's calling convention: the number in rax, the arguments in
// rdi, rsi, rdx, r10, r8, r9; rcx and r11 are clobbered.
inline long RawSyscall(long number, long a = 0, long b = 0, long c = 0,
                       long d = 0, long e = 0, long f = 0) {
  long result = 0;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8),
                     "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

#else

#include <unistd.h>

#include <cerrno>

constexpr bool kRawSyscalls = false;

inline long RawSyscall(long number, long a = 0, long b = 0, long c = 0,
                       long d = 0, long e = 0, long f = 0) {
  const long result = syscall(number, a, b, c, d, e, f);
  return result == -1 ? -errno : result;
}

#endif
