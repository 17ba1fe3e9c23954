// Built without the sanitizers' instrumentation (CMakeLists.txt): the
// watcher runs this code on memory it shares with the tool, and an
// instrumented call would use the tool's thread state.
#include "watcher_launch.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

#include "raw_syscall.h"

#if defined(__x86_64__)
// clone() and clone3() onto a stack of the caller's, whose top 16 bytes
// hold fn and arg: the child calls fn(arg) there and ends with its result.
// The C library's clone() sets errno on failure, and errno is the tool's;
// it has no clone3().
extern "C" long SqlimportClone(unsigned long flags, void* stackTop);
extern "C" long SqlimportClone3(clone_args* arguments, unsigned long size);
__asm__(R"(
  .text
  .globl SqlimportClone
  .hidden SqlimportClone
  .type SqlimportClone, @function
SqlimportClone:
  mov $56, %eax
  xor %edx, %edx
  xor %r10d, %r10d
  xor %r8d, %r8d
  syscall
  jmp SqlimportCloneReturn
  .size SqlimportClone, .-SqlimportClone

  .globl SqlimportClone3
  .hidden SqlimportClone3
  .type SqlimportClone3, @function
SqlimportClone3:
  mov $435, %eax
  syscall
  .size SqlimportClone3, .-SqlimportClone3

SqlimportCloneReturn:
  test %rax, %rax
  jnz 1f
  xor %ebp, %ebp
  pop %rax
  pop %rdi
  call *%rax
  mov %eax, %edi
  mov $60, %eax
  syscall
  hlt
1:
  ret
)");
#endif

namespace {

// The stacks the sharing watcher and the shell's starter run on. Static:
// the tool never frees them, and only the pages used are ever touched.
alignas(64) char watcherStack[64 * 1024];
alignas(64) char starterStack[16 * 1024];

// The kernel's struct sigaction, for rt_sigaction().
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr long kSigsetSize = sizeof(uint64_t);
constexpr int kLastSignal = 64;

bool Has(uint64_t set, int signal) { return ((set >> (signal - 1)) & 1) != 0; }
uint64_t Only(int signal) { return uint64_t{1} << (signal - 1); }

void SetDisposition(int signal, void (*handler)(int)) {
  KernelSigaction action{handler, 0, nullptr, 0};
  RawSyscall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&action), 0,
             kSigsetSize);
}

long SetMask(uint64_t mask) {
  return RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK,
                    reinterpret_cast<long>(&mask), 0, kSigsetSize);
}

bool Send(int fd, WatcherEvent event, pid_t pid, int value) {
  WatcherReport report;
  report.event = event;
  report.pid = pid;
  report.value = value;
  return RawSyscall(SYS_write, fd, reinterpret_cast<long>(&report),
                    sizeof report) == static_cast<long>(sizeof report);
}

// ----- the shell's start

// Runs in the shell's process, before its exec, on memory shared with the
// watcher (and with the tool, when the watcher shares it). The shell gets
// the tool's standard input and every descriptor the caller passed, as
// they are; 1 and 2 into the capture pipe; the option file on its own
// number; an empty signal mask, and every signal at its default unless
// the caller left it ignored. With its handlers cleared by clone3() only
// the signals the tool ignores for itself are set back; else every one,
// before the mask lets any in.
int StartShell(void* argument) {
  WatcherLaunch& launch = *static_cast<WatcherLaunch*>(argument);
  long result = 0;
  for (int target = 1; target <= 2 && result >= 0; ++target) {
    result = launch.output == target
                 ? RawSyscall(SYS_fcntl, target, F_SETFD, 0)
                 : RawSyscall(SYS_dup3, launch.output, target, 0);
  }
  if (result >= 0 && launch.optionFd >= 0) {
    result = RawSyscall(SYS_fcntl, launch.optionFd, F_SETFD, 0);
  }
  if (result >= 0) {
    const uint64_t reset =
        launch.handlersCleared ? launch.toolIgnores : ~uint64_t{0};
    for (int signal = 1; signal <= kLastSignal; ++signal) {
      if (!Has(reset, signal) || signal == SIGKILL || signal == SIGSTOP) {
        continue;
      }
      SetDisposition(signal,
                     Has(launch.callerIgnored, signal) ? SIG_IGN : SIG_DFL);
    }
    result = SetMask(0);
  }
  if (result >= 0) {
    result =
        RawSyscall(SYS_execve, reinterpret_cast<long>(launch.shellArguments[0]),
                   reinterpret_cast<long>(launch.shellArguments),
                   reinterpret_cast<long>(launch.environment));
  }
  launch.spawnError = static_cast<int>(-result);
  return 127;
}

#if defined(__x86_64__)
// Starts fn(arg) in a new process on `stack`: with clone3() and every
// handler of the caller's cleared, where the kernel has that and no filter
// refuses it, else with clone(); `*cleared` says which before the child
// runs. Its pid, or -errno.
long CloneOnto(unsigned long flags, char* stack, size_t size, int (*fn)(void*),
               void* arg, volatile bool* cleared) {
  void** top = reinterpret_cast<void**>(stack + size) - 2;
  top[0] = reinterpret_cast<void*>(fn);
  top[1] = arg;
  clone_args arguments{};
  arguments.flags = (flags & ~uint64_t{0xff}) | CLONE_CLEAR_SIGHAND;
  arguments.exit_signal = flags & 0xff;
  arguments.stack = reinterpret_cast<uint64_t>(stack);
  arguments.stack_size = size - 2 * sizeof(void*);
  *cleared = true;
  const long pid = SqlimportClone3(&arguments, sizeof arguments);
  if (pid != -ENOSYS && pid != -EINVAL && pid != -EPERM) return pid;
  *cleared = false;
  return SqlimportClone(flags, top);
}
#endif

// Starts the shell as the watcher's child, waiting only until it has run
// its exec (or failed to). The shell's pid, or -errno.
long StartShellProcess(WatcherLaunch& launch) {
  launch.spawnError = 0;
#if defined(__x86_64__)
  return CloneOnto(CLONE_VM | CLONE_VFORK | SIGCHLD, starterStack,
                   sizeof starterStack, StartShell, &launch,
                   &launch.handlersCleared);
#else
  launch.handlersCleared = false;
  const pid_t pid = vfork();
  if (pid == 0) _exit(StartShell(&launch));
  return pid < 0 ? -errno : pid;
#endif
}

// ----- the descriptors

// Closes [first, last] one by one, up to the descriptor limit.
void CloseEachUpTo(unsigned first, unsigned last) {
  rlimit limit{};
  unsigned end = kCloseOneByOneBound;
  if (RawSyscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0,
                 reinterpret_cast<long>(&limit)) == 0 &&
      limit.rlim_cur < end) {
    end = static_cast<unsigned>(limit.rlim_cur);
  }
  for (unsigned fd = first; fd <= last && fd < end; ++fd) {
    RawSyscall(SYS_close, fd);
  }
}

// Closes the open descriptors in [first, last] that /proc/self/fd lists,
// read with getdents64 into a static buffer; false when /proc can't be
// read.
bool CloseListedIn(unsigned first, unsigned last) {
  const long dir =
      RawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) static char entries[4096];
  for (;;) {
    const long got = RawSyscall(
        SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short length = 0;
      __builtin_memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      unsigned fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') number = false;
        fd = fd * 10 + static_cast<unsigned>(*c - '0');
      }
      if (number && fd >= first && fd <= last && fd != dir) {
        RawSyscall(SYS_close, fd);
      }
    }
  }
  RawSyscall(SYS_close, dir);
  return true;
}

void CloseRange(unsigned first, unsigned last) {
  if (RawSyscall(SYS_close_range, first, last, 0) == 0) return;
  if (!CloseListedIn(first, last)) CloseEachUpTo(first, last);
}

// ----- the watcher's start, shared or forked

// Every signal that would end the watcher is blocked, SIGCHLD too, which
// comes through a signalfd (-1 if none could be had): a terminal's keys, a
// group's TERM and a hangup reach the tool, which stops the job. Blocked,
// not ignored: one mask for the dozens of calls that ignoring takes, and
// the tool's handlers, still installed here, never run. Ctrl-Z still stops
// the watcher with its group.
int PrepareWatcherSignals(const WatcherLaunch& launch) {
  uint64_t child = Only(SIGCHLD);
  const long fd = RawSyscall(SYS_signalfd4, -1, reinterpret_cast<long>(&child),
                             kSigsetSize, SFD_CLOEXEC | SFD_NONBLOCK);
  SetMask(launch.watcherIgnores | child);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// Starts the shell and says so; what the watcher goes on from. Ends the
// watcher when the shell could not start.
WatcherHandover StartJob(WatcherLaunch& launch) {
  WatcherHandover handover;
  handover.control = launch.control;
  handover.reports = launch.reports;
  handover.capture = launch.capture;
  handover.childSignals = PrepareWatcherSignals(launch);
  // Its own name: a kill by the tool's name (killall, pkill -x) leaves the
  // watcher to stop the job.
  RawSyscall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kWatcherName));
  if (launch.ownGroup) RawSyscall(SYS_setpgid, 0, 0);
  const bool subreaper = RawSyscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1) == 0;
  const long shell = StartShellProcess(launch);
  if (shell < 0 || launch.spawnError != 0) {
    if (shell > 0) {
      int status = 0;
      while (RawSyscall(SYS_wait4, shell, reinterpret_cast<long>(&status), 0,
                        0) == -EINTR) {
      }
    }
    const int error = shell < 0 ? static_cast<int>(-shell) : launch.spawnError;
    Send(launch.reports, WatcherEvent::kSpawnFailed, 1, error);
    RawSyscall(SYS_exit_group, 0);
  }
  handover.shell = static_cast<pid_t>(shell);
  Send(launch.reports, WatcherEvent::kStarted, handover.shell,
       subreaper ? 1 : 0);
  // The caller's descriptors are the shell's now, and a caller waiting for
  // the end of its pipe to the tool must not wait for the watcher too.
  CloseAllBut({launch.control, launch.reports, handover.childSignals,
               launch.capture, -1});
  return handover;
}

// Reaps what has ended; the shell's end is kept until the tool takes it,
// the rest only wakes the tool, which walks the job again anyway. True
// when the watcher has no child left: nothing of the job is left that it
// could reach.
bool ReapEnded(WatcherHandover& state) {
  for (;;) {
    int status = 0;
    const long pid =
        RawSyscall(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
    if (pid == -EINTR) continue;
    if (pid <= 0) return pid == -ECHILD;
    if (pid == state.shell) {
      state.shellReaped = 1;
      state.shellStatus = status;
    } else if (state.toolGone == 0) {
      Send(state.reports, WatcherEvent::kReaped, static_cast<pid_t>(pid),
           status);
    }
  }
}

// Takes one request; false when the watcher must take memory of its own
// to go on (a request to act on, or the tool gone).
bool TakeRequest(WatcherHandover& state) {
  WatcherRequest request;
  const long got = RawSyscall(SYS_read, state.control,
                              reinterpret_cast<long>(&request), sizeof request);
  if (got == -EINTR || got == -EAGAIN) return true;
  if (got != static_cast<long>(sizeof request)) {
    state.toolGone = 1;
    return false;
  }
  if (request.ask == WatcherAsk::kRelease) RawSyscall(SYS_exit_group, 0);
  state.hasRequest = 1;
  state.request = request;
  return false;
}

// While the job runs on its own: reaps, reports, and waits for the tool's
// word, for as long as there is nothing else to do.
void WatchWhileShared(WatcherHandover& state) {
  // ppoll() leaves in its timeout the time left of it.
  timespec wait{kOwnMemoryAfterMs / 1000,
                (kOwnMemoryAfterMs % 1000) * 1000000L};
  constexpr long kLookEveryMs = 50;
  int looksLeft = kOwnMemoryAfterMs / kLookEveryMs;
  for (;;) {
    const bool noneLeft = ReapEnded(state);
    if (state.shellReaped != 0 && state.shellReported == 0) {
      state.shellReported = Send(state.reports, WatcherEvent::kReaped,
                                 state.shell, state.shellStatus)
                                ? 1
                                : 0;
    }
    // The job is over and the tool knows: the watcher ends without waiting
    // to be released (the tool reaps it), so that the release costs the
    // tool no wait at the end of a short run.
    if (state.shellReported != 0 && noneLeft) RawSyscall(SYS_exit_group, 0);
    const bool pending = state.shellReaped != 0 && state.shellReported == 0;
    // Without a signalfd, ended processes are looked for now and then.
    const bool polling = state.childSignals < 0;
    timespec slice = polling ? timespec{0, kLookEveryMs * 1000000} : wait;
    pollfd fds[3] = {{state.control, POLLIN, 0},
                     {state.childSignals, POLLIN, 0},
                     {pending ? state.reports : -1, POLLOUT, 0}};
    const long ready = RawSyscall(SYS_ppoll, reinterpret_cast<long>(fds), 3,
                                  reinterpret_cast<long>(&slice), 0, 0);
    if (polling ? --looksLeft <= 0 : ready == 0) return;  // the time is up
    if (!polling) wait = slice;
    // Should ppoll() itself fail, the watcher goes on as it would anyway.
    if (ready < 0 && ready != -EINTR) return;
    if (fds[1].revents != 0) {
      char sink[sizeof(signalfd_siginfo) * 4];
      while (RawSyscall(SYS_read, state.childSignals,
                        reinterpret_cast<long>(sink), sizeof sink) > 0) {
      }
    }
    if (fds[0].revents != 0 && !TakeRequest(state)) return;
  }
}

// Writes `value` in decimal into `text` (room for 21 characters).
char* Decimal(int64_t value, char* text) {
  char digits[20];
  int count = 0;
  uint64_t left = value < 0 ? 0 - static_cast<uint64_t>(value)
                            : static_cast<uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + left % 10);
    left /= 10;
  } while (left != 0);
  char* at = text;
  if (value < 0) *at++ = '-';
  while (count > 0) *at++ = digits[--count];
  *at = '\0';
  return text;
}

// Runs the tool's program again in the watcher's role, with what the
// watcher knows; on success never returns. The descriptors it hands over,
// its signalfd included, stay open across the exec, as do its signal mask
// and the signals it ignores.
[[noreturn]] void TakeOwnMemory(const WatcherHandover& state) {
  for (const int fd :
       {state.control, state.reports, state.capture, state.childSignals}) {
    if (fd >= 0) RawSyscall(SYS_fcntl, fd, F_SETFD, 0);
  }
  const int64_t values[] = {state.control,
                            state.reports,
                            state.capture,
                            state.childSignals,
                            state.shell,
                            state.shellReaped,
                            state.shellStatus,
                            state.shellReported,
                            state.toolGone,
                            state.hasRequest,
                            static_cast<int>(state.request.ask),
                            state.request.signal,
                            state.request.jobHasInterrupt,
                            state.request.atNs};
  static_assert(sizeof values / sizeof values[0] + 2 == kResumeArgumentCount);
  static char text[kResumeArgumentCount][24];
  static char* arguments[kResumeArgumentCount + 1];
  arguments[0] = const_cast<char*>(kWatcherName);
  arguments[1] = const_cast<char*>(kResumeFlag);
  for (int i = 2; i < kResumeArgumentCount; ++i) {
    arguments[i] = Decimal(values[i - 2], text[i]);
  }
  arguments[kResumeArgumentCount] = nullptr;
  static char* noEnvironment[] = {nullptr};
  // A failure for want of memory may pass.
  for (int attempt = 0; attempt < 3; ++attempt) {
    RawSyscall(SYS_execve, reinterpret_cast<long>("/proc/self/exe"),
               reinterpret_cast<long>(arguments),
               reinterpret_cast<long>(noEnvironment));
    timespec pause{0, 20 * 1000000L};
    RawSyscall(SYS_nanosleep, reinterpret_cast<long>(&pause), 0);
  }
  // The tool, if still there, reports the job's outcome unknown.
  RawSyscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

int RunSharedWatcher(void* argument) {
  WatcherLaunch& launch = *static_cast<WatcherLaunch*>(argument);
  WatcherHandover state = StartJob(launch);
  WatchWhileShared(state);
  TakeOwnMemory(state);
}

}  // namespace

bool CanShareWithWatcher(bool procMounted) {
  return kRawSyscalls && procMounted;
}

long LaunchSharedWatcher(WatcherLaunch* launch) {
#if defined(__x86_64__)
  launch->shared = true;
  // The tool's handlers have no business in the watcher.
  static volatile bool cleared = false;
  return CloneOnto(CLONE_VM | SIGCHLD, watcherStack, sizeof watcherStack,
                   RunSharedWatcher, launch, &cleared);
#else
  (void)launch;
  (void)watcherStack;
  return -ENOSYS;
#endif
}

void RunForkedWatcher(WatcherLaunch* launch) {
  launch->shared = false;
  launch->goOn(StartJob(*launch));
  RawSyscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

void CloseAllBut(const std::array<int, 5> keep) {
  // Kept in rising order (no library sort: this runs on shared memory).
  unsigned first = 0;
  for (;;) {
    long next = -1;
    for (const int fd : keep) {
      if (fd >= 0 && static_cast<unsigned>(fd) >= first &&
          (next < 0 || fd < next)) {
        next = fd;
      }
    }
    if (next < 0) break;
    const auto upTo = static_cast<unsigned>(next);
    if (upTo > first) CloseRange(first, upTo - 1);
    first = upTo + 1;
  }
  CloseRange(first, ~0u);
}
