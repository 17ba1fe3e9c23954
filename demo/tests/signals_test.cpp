#include "signals.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

TEST(IsStopSignalTest, ThoseThatWouldEndTheToolStopIt) {
  // Every signal whose default action ends the process...
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                     SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT,
                     SIGXCPU, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
    EXPECT_TRUE(IsStopSignal(signal)) << signal;
  }
  // ...but those that don't, those the tool can't catch or ignores for
  // itself, its own faults, and the C library's own (32 and 33).
  for (int signal :
       {SIGCHLD, SIGWINCH, SIGURG,  SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN,
        SIGTTOU, SIGKILL,  SIGPIPE, SIGXFSZ, SIGSEGV, SIGBUS,  SIGFPE,
        SIGILL,  SIGTRAP,  SIGSYS,  SIGABRT, 32,      33}) {
    EXPECT_FALSE(IsStopSignal(signal)) << signal;
  }
}

// What the tool makes of `signal` sent by the kernel (si_code SI_KERNEL),
// as a terminal sends its keys and hangup, and as the kernel sends SIGXCPU
// for a CPU limit: in a child of its own, since the first stop signal is
// kept for good.
int FromTerminalWhenTheKernelSends(int signal) {
  const pid_t child = fork();
  if (child == 0) {
    PrepareSignals();
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_signo = signal;
    info.si_code = SI_KERNEL;
    // Only a process's own may carry a kernel's si_code.
    syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), signal, &info);
    _exit(StopSignal() == signal ? StopFromTerminal() : 99);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StopFromTerminalTest, OnlyATerminalsKeysAndHangupCount) {
  EXPECT_EQ(FromTerminalWhenTheKernelSends(SIGINT), kTerminalInterrupt);
  EXPECT_EQ(FromTerminalWhenTheKernelSends(SIGQUIT), kTerminalOther);
  EXPECT_EQ(FromTerminalWhenTheKernelSends(SIGHUP), kTerminalOther);
  EXPECT_EQ(FromTerminalWhenTheKernelSends(SIGXCPU), 0);
  EXPECT_EQ(FromTerminalWhenTheKernelSends(SIGALRM), 0);
}

}  // namespace
