#include "signals.h"

#include <gtest/gtest.h>

#include <csignal>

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

}  // namespace
