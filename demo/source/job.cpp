#include "job.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "capture.h"
#include "children.h"
#include "outcome.h"
#include "proc_file.h"
#include "progress.h"
#include "signals.h"
#include "stop.h"
#include "unique_fd.h"
#include "waiting.h"

namespace {

using Clock = WaitClock;
using std::chrono::milliseconds;

// How long output is still awaited once the shell and its own children are
// gone: a process they left in the background may hold the pipe open for
// ever, and what they wrote is in the pipe already.
constexpr milliseconds kOutputAfterShell{150};

// The shell's children are looked at this soon after it starts, then ever
// less often: they can be told from later orphans only while it lives.
constexpr milliseconds kFirstLook{10};
constexpr milliseconds kLongestLook{1000};

// The most often output from the job has the tool look whether the client
// has read some of the script.
constexpr milliseconds kOutputLookEvery{100};

// While the client runs what it was given before a damage, the tool looks
// this often whether it has run all of it.
constexpr milliseconds kDrainLook{20};

// Where the watcher can't reap the shell (stopped, traced, frozen), the
// tool looks for the shell's end itself this often, once the output has
// ended or the watcher is seen stopped.
constexpr milliseconds kShellCheck{100};

// How long after its stop began the watcher has to say the stop is over:
// the stop's own longest course, and some to spare. A watcher that says
// nothing by then can't run.
constexpr milliseconds kWatcherAnswersWithin{kStopGraceMs + kStopGiveUpMs +
                                             2000};

// The report's line after a damage, once the client has been ended.
constexpr char kRanBeforeDamage[] =
    "the client was ended there: the statements before the damage ran, and "
    "none after it";
constexpr char kRanBeforeDamageUnsure[] =
    "the client was ended there: the statements before the damage ran, "
    "unless it was still running the last of them";
constexpr char kNothingBeforeDamage[] =
    "the client was ended there: nothing of the script ran";

// The report's line for a job whose watcher was lost.
constexpr char kOutcomeUnknown[] = "the import's outcome is unknown: ";

// The shell's own children as seen while it lived. Static: no stack to
// grow when memory is short.
ProcessList shellChildren;
ProcessList scratch;

// The script, when it is a regular file: only such a file has a read
// position that shows whether the client has read any of it.
struct ScriptFile {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool read = false;  // the shell or a child of it was seen past its start
};

struct Job {
  Watcher* watcher = nullptr;
  ScriptFile script;
  Feed* feed = nullptr;  // a script the tool decodes into the client
  std::string scriptName;
  // The client was ended after a damage without the system showing that
  // it had run all it was given.
  bool cutUnsure = false;
  bool watcherEnded = false;  // reaped: its status in `watcherStatus`
  int watcherStatus = 0;
  bool reportsEnded = false;
  // The watcher ended on its own, or did not answer: the job went on
  // without it, and how it ended can't be known.
  bool watcherLost = false;
  pid_t shell = 0;
  pid_t shellProc = 0;    // the shell and the watcher in /proc's numbering,
  pid_t watcherProc = 0;  // once a look found them
  bool shellEnded = false;
  int shellStatus = 0;
  bool subreaper = false;
  int waitError = 0;  // set when the shell can't be waited for
  Clock::time_point nextLook;
  Clock::time_point nextOutputLook;
  milliseconds lookEvery = kFirstLook;
  bool shellCheckArmed = false;
  Clock::time_point nextShellCheck;
  Clock::time_point stopAnswerBy;
};

// Notes the watcher's stop, its going on, or its end: a stopped watcher
// can't reap the shell (the tool then looks for its end itself) and can't
// run a stop.
void NoteWatcherState(Job& job) {
  Watcher& watcher = *job.watcher;
  if (job.watcherEnded) return;
  for (;;) {
    int status = 0;
    const pid_t pid =
        waitpid(watcher.pid, &status, WNOHANG | WUNTRACED | WCONTINUED);
    if (pid < 0 && errno == EINTR) continue;
    if (pid != watcher.pid) return;
    if (WIFSTOPPED(status)) {
      watcher.stopped = true;
    } else if (WIFCONTINUED(status)) {
      watcher.stopped = false;
    } else {
      job.watcherEnded = true;
      job.watcherStatus = status;
      watcher.reaped = true;
      return;
    }
  }
}

// Reaps every child of the tool that has ended: the watcher, and the
// caller's earlier children (nobody else can). True when something was.
bool ReapEnded(Job& job) {
  NoteWatcherState(job);
  bool reaped = false;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped = true;
      if (pid == job.watcher->pid && !job.watcherEnded) {
        job.watcherEnded = true;
        job.watcherStatus = status;
        job.watcher->reaped = true;
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return reaped;
  }
}

// The watcher's status, once it has ended.
int WatcherStatus(Job& job) {
  while (!job.watcherEnded) {
    int status = 0;
    const pid_t pid = waitpid(job.watcher->pid, &status, 0);
    if (pid == job.watcher->pid) {
      job.watcherEnded = true;
      job.watcherStatus = status;
      job.watcher->reaped = true;
    } else if (pid < 0 && errno != EINTR) {
      job.waitError = errno;
      break;
    }
  }
  return job.watcherStatus;
}

// Whether the watcher ended on its own once the job was over: after the
// shell's end, with status 0, which it does where no process of the job is
// left (or once released).
bool WatcherLeftJobOver(Job& job) {
  if (!job.reportsEnded || !job.shellEnded) return false;
  const int status = WatcherStatus(job);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A stop asked of a watcher that is gone: over at once where the watcher
// ended with the job over; else the job's outcome is unknown.
void NothingLeftToStop(Job& job, Stop& stop) {
  if (WatcherLeftJobOver(job)) {
    TakeStopOutcome(stop, 0);
  } else {
    job.watcherLost = true;
  }
}

// Takes what the watcher reported: the shell's end, the stop's end, and
// that something of the job ended. A watcher that ends before it has
// reported the shell's end, or the end of a stop under way, is lost: it
// never ends on its own. True when something ended.
bool TakeReports(Job& job, Stop& stop) {
  bool ended = false;
  WatcherReport report;
  bool gone = false;
  while (ReadWatcherReport(*job.watcher, 0, &report, &gone)) {
    ended = true;
    if (report.event == WatcherEvent::kReaped && report.pid == job.shell &&
        !job.shellEnded) {
      job.shellEnded = true;
      job.shellStatus = report.value;
    }
    if (report.event == WatcherEvent::kStopDone && stop.started) {
      TakeStopOutcome(stop, report.value);
    }
  }
  if (gone && !job.reportsEnded) {
    job.reportsEnded = true;
    ended = true;
    if (!job.shellEnded) {
      WatcherStatus(job);
      job.watcherLost = true;
    } else if (stop.started && !stop.done) {
      NothingLeftToStop(job, stop);
    }
  }
  return ended;
}

// The watcher, as /proc shows it; false when it can't be found.
bool FindWatcher(const Job& job, ProcessRef* watcher) {
  return !job.watcherEnded &&
         FindToolChild(job.watcher->pid, ProcLevel(), watcher);
}

// Adds the shell's children of now to those seen before.
void LookAtShellChildren(Job& job) {
  const int level = ProcLevel();
  ProcessRef watcher;
  if (!FindWatcher(job, &watcher)) return;
  job.watcherProc = watcher.procPid;
  ListChildrenOf(watcher, level, scratch);
  for (size_t i = 0; i < scratch.count; ++i) {
    if (scratch.at[i].pid != job.shell) continue;
    const ProcessRef shell = scratch.at[i];
    job.shellProc = shell.procPid;
    ListChildrenOf(shell, level, scratch);
    for (size_t c = 0; c < scratch.count; ++c) {
      if (!Contains(shellChildren, scratch.at[c]) &&
          shellChildren.count < shellChildren.at.size()) {
        shellChildren.at[shellChildren.count++] = scratch.at[c];
      }
    }
    return;
  }
}

std::optional<uint64_t> SizeOf(int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return std::nullopt;
  return static_cast<uint64_t>(file.st_size);
}

ScriptFile LookUpScript(const std::string& path) {
  ScriptFile script;
  struct stat file {};
  if (!path.empty() && stat(path.c_str(), &file) == 0 &&
      S_ISREG(file.st_mode)) {
    script.known = true;
    script.device = file.st_dev;
    script.inode = file.st_ino;
  }
  return script;
}

bool ReadPastStart(const ScriptFile& script, pid_t procPid) {
  const std::optional<ScriptInput> input =
      ScriptInputOf(procPid, script.device, script.inode);
  return input && input->position > 0;
}

// Whether the shell, or a child it was seen with, has read some of the
// script. The client reads none of it before it has connected, so an error
// it gives after that did not stop it early. Looked at only until seen.
void NoteScriptRead(Job& job) {
  if (!job.script.known || job.script.read) return;
  if (!job.shellEnded && job.shellProc != 0 &&
      ReadPastStart(job.script, job.shellProc)) {
    job.script.read = true;
    return;
  }
  for (size_t i = 0; i < shellChildren.count && !job.script.read; ++i) {
    job.script.read = ReadPastStart(job.script, shellChildren.at[i].procPid);
  }
}

// Output from the job: the client, which writes its error just before it
// ends, is most likely still there to be looked at. At most once every
// kOutputLookEvery: a flood of output must not turn into a walk of /proc
// for every chunk.
void LookOnOutput(Job& job, Clock::time_point now) {
  if (!job.script.known || job.script.read || job.shellEnded) return;
  if (now < job.nextOutputLook) return;
  job.nextOutputLook = now + kOutputLookEvery;
  LookAtShellChildren(job);
  NoteScriptRead(job);
}

void LookIfDue(Job& job, Clock::time_point now) {
  if (job.shellEnded || now < job.nextLook) return;
  LookAtShellChildren(job);
  NoteScriptRead(job);
  job.lookEvery = std::min(job.lookEvery * 2, kLongestLook);
  job.nextLook = now + job.lookEvery;
}

// Where the watcher can't reap the shell, the shell's end as /proc shows
// it: a zombie child of the watcher, with the wait status the watcher
// would have had. Looked for once the output has ended (the shell's and
// the client's end closes it) or the watcher is seen stopped.
void CheckShellEnd(Job& job, bool outputEnded, Clock::time_point now) {
  if (job.shellEnded || job.watcherLost || job.shellProc == 0) return;
  if (!outputEnded && !job.watcher->stopped) return;
  if (!job.shellCheckArmed) {
    // A watcher that is only slow reports the end meanwhile.
    job.shellCheckArmed = true;
    job.nextShellCheck = now + kShellCheck;
    return;
  }
  if (now < job.nextShellCheck) return;
  job.nextShellCheck = now + kShellCheck;
  ProcessStat stat;
  if (ReadProcessStat(job.shellProc, &stat) && stat.state == 'Z' &&
      stat.parent == job.watcherProc && stat.hasExitCode) {
    job.shellEnded = true;
    job.shellStatus = stat.exitCode;
  }
}

bool StillThere(const ProcessRef& process) {
  ProcessStat now;
  return ReadProcessStat(process.procPid, &now) && now.start == process.start &&
         now.state != 'Z' && now.state != 'X';
}

// The shell and the children it was seen with are gone: what is left of
// the job only ever ran in the background.
bool ShellAndOwnChildrenGone(const Job& job) {
  if (!job.shellEnded) return false;
  for (size_t i = 0; i < shellChildren.count; ++i) {
    if (StillThere(shellChildren.at[i])) return false;
  }
  return true;
}

// The shell while it lives, then its children as last seen: one of them
// has the script as its standard input.
void SetProgressReaders(ProgressState& progress, const Job& job) {
  progress.readerCount = 0;
  if (!job.shellEnded) progress.readers[progress.readerCount++] = job.shell;
  for (size_t i = 0; i < shellChildren.count &&
                     progress.readerCount < progress.readers.size();
       ++i) {
    progress.readers[progress.readerCount++] = shellChildren.at[i].pid;
  }
}

// One read into the capture; closes the pipe at its end or on an error.
ssize_t ReadChunk(Capture& capture, UniqueFd& pipe) {
  const ssize_t got = ReadIntoCapture(capture, pipe.fd);
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
    pipe.Reset();
  }
  return got;
}

// Reads the bytes the pipe holds now, and no more: each read returns at
// once, however long a writer holds the pipe open.
void ReadWhatIsThere(Capture& capture, UniqueFd& pipe) {
  int held = 0;
  if (pipe.fd < 0 || ioctl(pipe.fd, FIONREAD, &held) != 0) return;
  while (held > 0 && pipe.fd >= 0) {
    const ssize_t got = ReadChunk(capture, pipe);
    if (got > 0) held -= static_cast<int>(std::min<ssize_t>(got, held));
  }
}

// The lines in which the client says how its cancel went ("Ctrl-C --
// query killed.", "Ctrl-C -- sorry, cannot connect to server to kill query,
// giving up ..."), looked for in the newest output during a stop.
constexpr char kCancelFailed[] = "cannot connect to server to kill query";
constexpr size_t kClientLinesTail = 4096;
struct ClientLines {
  uint64_t seenUpTo = 0;  // the capture's total when last looked at
};

// A redraw that can't have the memory for its line is skipped: the job
// must go on being watched.
void TickProgress(ProgressState& progress, const Job& job) {
  if (!progress.on) return;
  try {
    if (job.feed != nullptr) {
      // Counted once the client has taken some: until then it may still
      // be asking for a password at this terminal.
      if (ClientTook(*job.feed) > 0) {
        progress.ownPosition = job.feed->sourceOffset;
      }
    }
    SetProgressReaders(progress, job);
    UpdateProgress(progress, Clock::now());
  } catch (const std::bad_alloc&) {
  }
}

// Why the job's outcome is unknown, for the report.
std::string LostWatcherMessage(const Job& job, const Stop& stop) {
  std::string message;
  if (stop.started && stop.duringRun) {
    message = "signal: " + SignalDescription(stop.signal) + "\n";
  }
  message += kOutcomeUnknown;
  if (job.watcherEnded) {
    message += "the job's watcher ended (" +
               StatusMessage(job.watcherStatus).value_or("exit status 0") + ")";
  } else {
    message += "the job's watcher did not answer";
  }
  message += "\n";
  message += kMayStillLand;
  return message;
}

// The report for a script found damaged while it was fed to the client,
// which was then ended where it stood.
std::string DamageMessage(const Job& job) {
  const Feed& feed = *job.feed;
  std::string message = job.scriptName + ": " +
                        feed.damage.value_or("damaged compressed data") + "\n";
  if (ClientTook(feed) == 0) {
    message += kNothingBeforeDamage;
  } else {
    message += job.cutUnsure ? kRanBeforeDamageUnsure : kRanBeforeDamage;
  }
  return message;
}

// The job's error, if any, in `err`; false when memory for it ran short.
bool WordError(std::optional<std::string>& err, const Job& job,
               const Stop& stop) {
  try {
    if (job.watcherLost) {
      err = LostWatcherMessage(job, stop);
    } else if (stop.inputCut) {
      err = DamageMessage(job);
    } else if (stop.duringRun) {
      err = StopMessage(stop, job.shellEnded, job.shellStatus);
    } else if (job.waitError != 0) {
      err = std::strerror(job.waitError);
    } else {
      err = StatusMessage(job.shellStatus);
      // The client, or its shell, was ended from outside (a TERM or KILL
      // to it alone, a supervisor's to every process just before the
      // tool's stop began): it had no time to cancel.
      if (err &&
          (EndedByOtherThanInterrupt(job.shellStatus) ||
           (stop.started && MayStillLand(stop, true, job.shellStatus)))) {
        *err += "\n";
        *err += kMayStillLand;
      }
    }
    // A damage found while the job ended some other way (a stop, the
    // client's own end) is said as well.
    if (job.feed != nullptr && job.feed->state == FeedState::kDamaged &&
        !stop.inputCut) {
      const std::string line =
          job.scriptName + ": " +
          job.feed->damage.value_or("damaged compressed data");
      err = err ? *err + "\n" + line : line;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Whether the job is over: nothing of it that the tool waits for is left.
// Without a stop that is the shell and its own children; in a stop, every
// process of the job, unless SIGKILL could not end them.
// In a stop, once the watcher says it is over (or can't say).
bool JobOver(const Job& job, const Stop& stop) {
  if (job.watcherLost) return true;
  if (!stop.started) return ShellAndOwnChildrenGone(job);
  return stop.done;
}

// Starts the stop when a stop signal has come, and passes a second one on:
// the watcher runs it.
void BeginStopIfSignalled(Stop& stop, Job& job, Clock::time_point now) {
  if (!stop.started && StopSignal() != 0) {
    BeginStop(stop, StopSignal(), job.shellEnded, now);
    // A terminal's keys reach the job only where it shares the tool's
    // group.
    const bool sharesGroup = !job.watcher->ownGroup;
    stop.jobHasInterrupt =
        sharesGroup && StopFromTerminal() == kTerminalInterrupt;
    stop.terminalOther = sharesGroup && StopFromTerminal() == kTerminalOther;
    stop.orphansElsewhere = !job.subreaper;
    job.stopAnswerBy = now + kWatcherAnswersWithin;
    if (job.reportsEnded) {
      NothingLeftToStop(job, stop);
    } else {
      AskWatcherToStop(*job.watcher, stop);
    }
  }
  if (stop.started && !stop.hurried && StopHurried()) {
    stop.hurried = true;
    WatcherRequest hurry;
    hurry.ask = WatcherAsk::kHurry;
    AskWatcher(*job.watcher, hurry);
  }
  if (stop.started && !stop.done && !job.watcherLost &&
      now >= job.stopAnswerBy) {
    job.watcherLost = true;
  }
}

// What the client said of its cancel, as it arrived during the stop.
void NoteClientLines(Stop& stop, Job& job, const Capture& capture,
                     ClientLines& lines) {
  if (!stop.started || capture.total == lines.seenUpTo) return;
  char tail[kClientLinesTail];
  const size_t length = CopyCaptureTail(capture, tail, sizeof tail);
  const std::string_view text(tail, length);
  if (!stop.cancelled && text.find(kQueryKilled) != std::string_view::npos) {
    stop.cancelled = true;
    WatcherRequest cancelled;
    cancelled.ask = WatcherAsk::kCancelled;
    AskWatcher(*job.watcher, cancelled);
  }
  if (text.find(kCancelFailed) != std::string_view::npos) {
    stop.cancelFailed = true;
  }
  lines.seenUpTo = capture.total;
}

// For a stop that gave up: what is left, named while the watcher still
// holds it.
void NameWhatIsLeft(const Job& job, const Stop& stop) {
  if (!stop.gaveUp) return;
  ProcessRef watcher;
  JobRoot root;
  root.found = FindWatcher(job, &watcher);
  root.below = &watcher;
  NameLeftovers(root);
}

// What became of the script: told by how the job ended where that says
// it (a signal, a lost watcher, a stop), else by the client's errors.
Outcome OutcomeOfJob(const Job& job, const Stop& stop,
                     const ClientErrors& errors) {
  if (job.watcherLost || job.waitError != 0) return Outcome::kUnknown;
  if (stop.inputCut) {
    return ClientTook(*job.feed) > 0 ? Outcome::kStatementFailed
                                     : Outcome::kNothingRan;
  }
  if (stop.duringRun) return Outcome::kUnknown;
  const int status = job.shellStatus;
  if (!WIFEXITED(status)) return Outcome::kUnknown;
  const int code = WEXITSTATUS(status);
  if (code == 0) return Outcome::kRanToEnd;
  // 128 + N: the client ended by a signal, under a shell that forked it.
  if (code > 128) return Outcome::kUnknown;
  if (stop.started && MayStillLand(stop, true, status)) {
    return Outcome::kUnknown;
  }
  const bool read =
      job.feed != nullptr ? ClientTook(*job.feed) > 0 : job.script.read;
  return OutcomeOfFailure(errors, read);
}

// Whether process `procPid` has the pipe `pipe` as its standard input.
bool ReadsFrom(pid_t procPid, const struct stat& pipe) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/fd/0", static_cast<int>(procPid));
  struct stat input {};
  return stat(path, &input) == 0 && input.st_dev == pipe.st_dev &&
         input.st_ino == pipe.st_ino;
}

// Whether the client has run all it was given before a damage: it has
// taken every byte from its pipe, and is blocked reading more (a client
// that read its last bytes may still be running the statements in them).
// `*unsure` where the system does not show that, and the tool goes by the
// empty pipe alone.
bool ClientWaitsForMore(Job& job, bool* unsure) {
  const Feed& feed = *job.feed;
  if (ClientTook(feed) < feed.written) return false;
  struct stat pipe {};
  if (feed.written == 0 || fstat(feed.sink.fd, &pipe) != 0) return true;
  LookAtShellChildren(job);
  if (job.shellProc == 0) {
    *unsure = true;
    return true;
  }
  bool unknown = false;
  bool found = false;
  const auto look = [&](pid_t procPid) {
    if (!ReadsFrom(procPid, pipe)) return false;
    found = true;
    const InputWait wait = WaitsForInput(procPid);
    unknown = unknown || wait == InputWait::kUnknown;
    return wait == InputWait::kWaiting;
  };
  if (look(job.shellProc)) return true;
  for (size_t i = 0; i < shellChildren.count; ++i) {
    if (look(shellChildren.at[i].procPid)) return true;
  }
  // No reader left: the client has ended, and its end is on its way.
  if (!found) return false;
  *unsure = unknown;
  return unknown;
}

// Ends a job whose script turned out damaged: once the client has run all
// it was given before the damage, it is ended with its input still held
// open (an end of input would have it run the statement it holds). False
// while the tool waits for that.
bool CutWhenIdle(Stop& stop, Job& job, Clock::time_point now) {
  // A client that ended by itself meanwhile (a failed statement) is
  // reported as it ended, the damage beside it.
  if (stop.started || job.shellEnded) return true;
  if (!ClientWaitsForMore(job, &job.cutUnsure)) return false;
  BeginCut(stop, false, now);
  job.stopAnswerBy = now + kWatcherAnswersWithin;
  if (job.reportsEnded) {
    NothingLeftToStop(job, stop);
  } else {
    WatcherRequest cut;
    cut.ask = WatcherAsk::kInputCut;
    AskWatcher(*job.watcher, cut);
  }
  return true;
}

// Moves the script on into the client: held in a stop, and its end handed
// over only once all of it is written. The poll() timeout the feed needs.
int StepFeed(Stop& stop, Job& job, Clock::time_point now) {
  if (job.feed == nullptr) return -1;
  Feed& feed = *job.feed;
  if (stop.started && !stop.inputCut) HoldFeed(feed);
  const bool more = AdvanceFeed(feed);
  if (feed.state == FeedState::kDone && feed.sink.fd >= 0) {
    // The watcher lets go of its copy first: then the tool's is the last.
    WatcherRequest done;
    done.ask = WatcherAsk::kInputDone;
    AskWatcher(*job.watcher, done);
    CloseSink(feed);
  }
  if (feed.state == FeedState::kDamaged && !CutWhenIdle(stop, job, now)) {
    return static_cast<int>(kDrainLook.count());
  }
  return more ? 0 : -1;
}

ExecResult Result(Capture& capture, const Job& job, const Stop& stop) {
  ExecResult result;
  // Worded while the capture still holds its memory; should even these few
  // bytes not be had, the output gives way to the error, and what the
  // client said can't be told.
  bool outputKept = true;
  if (!WordError(result.err, job, stop)) {
    ReleaseCapture(capture);
    outputKept = false;
    if (!WordError(result.err, job, stop)) result.err = "out of memory";
  }
  result.out = TakeCapture(capture);
  const ClientErrors errors = ReadClientErrors(result.out);
  result.outcome =
      outputKept ? OutcomeOfJob(job, stop, errors) : Outcome::kUnknown;
  result.refusedWithoutPassword = result.outcome == Outcome::kNothingRan &&
                                  errors.lastRefusedWithoutPassword;
  return result;
}

}  // namespace

ExecResult AwaitShell(Watcher& watcher, pid_t shell, bool subreaper, int reader,
                      const std::string& script, Feed* feed) {
  UniqueFd capturePipe(reader);
  Capture capture = StartCapture();
  Job job;
  job.watcher = &watcher;
  // A script the tool decodes reaches the client through a pipe, which
  // has no read position to look at: the feed counts what it took.
  if (feed == nullptr) job.script = LookUpScript(script);
  job.shell = shell;
  job.subreaper = subreaper;
  job.feed = feed;
  if (feed != nullptr) job.scriptName = script;
  shellChildren.count = 0;
  Stop stop;
  ClientLines lines;
  const Clock::time_point started = Clock::now();
  job.nextLook = started + kFirstLook;
  ProgressState progress =
      feed != nullptr
          ? StartOwnProgress(
                script,
                feed->sourceIsPipe ? std::nullopt : SizeOf(feed->source),
                std::string(), started)
          : StartProgress(script, started);
  // Set once the job is over: output is awaited until then.
  std::optional<Clock::time_point> outputUntil;
  bool ended = true;  // something may have ended: reap, walk again
  for (;;) {
    Clock::time_point now = Clock::now();
    // Taken first: a shell that ended in the same wake-up as a stop signal
    // ended on its own.
    if (ended) {
      ReapEnded(job);
      TakeReports(job, stop);
      now = Clock::now();
    }
    LookIfDue(job, now);
    CheckShellEnd(job, capturePipe.fd < 0, now);
    BeginStopIfSignalled(stop, job, now);
    const int feedTimeout = StepFeed(stop, job, now);
    NoteClientLines(stop, job, capture, lines);
    ended = false;
    if (job.waitError != 0) break;
    if (!outputUntil && JobOver(job, stop)) {
      // What the pipe holds now is the last the report keeps in full.
      ReadWhatIsThere(capture, capturePipe);
      CloseCapture(capture);
      outputUntil = Clock::now() + kOutputAfterShell;
    }
    if (outputUntil && (capturePipe.fd < 0 || Clock::now() >= *outputUntil)) {
      break;
    }

    pollfd fds[5] = {{capturePipe.fd, POLLIN, 0},
                     {WakeupDescriptor(), POLLIN, 0},
                     {job.reportsEnded ? -1 : watcher.reports.fd, POLLIN, 0}};
    if (feed != nullptr)
      FeedPollFds(*feed, &fds[3], &fds[4]);
    else
      fds[3].fd = fds[4].fd = -1;
    int timeout = SoonerTimeout(ProgressTimeoutMs(progress, now), feedTimeout);
    if (stop.started && !stop.done && !job.watcherLost) {
      timeout =
          SoonerTimeout(timeout, MillisecondsUntil(job.stopAnswerBy, now));
    }
    if (job.shellCheckArmed && !job.shellEnded) {
      timeout =
          SoonerTimeout(timeout, MillisecondsUntil(job.nextShellCheck, now));
    }
    if (outputUntil) {
      timeout = SoonerTimeout(timeout, MillisecondsUntil(*outputUntil, now));
    }
    if (!job.shellEnded) {
      timeout = SoonerTimeout(timeout, MillisecondsUntil(job.nextLook, now));
    }
    if (poll(fds, 5, timeout) < 0 && errno != EINTR) {
      job.waitError = errno;
      break;
    }
    TickProgress(progress, job);
    if (fds[1].revents != 0) {
      DrainWakeups();
      ended = true;
    }
    if (fds[2].revents != 0) ended = true;
    if (fds[0].revents != 0) {
      ReadChunk(capture, capturePipe);
      LookOnOutput(job, Clock::now());
    }
  }
  // Before anything is printed.
  EraseProgress(progress);
  NameWhatIsLeft(job, stop);
  ReleaseWatcher(watcher);
  return Result(capture, job, stop);
}
