#!/usr/bin/env bats
# Stopping an import: each case runs the tool the way a person, a script, a
# supervisor or a container would, with the recording stand-in client first
# on PATH, stops it, and checks what is left and what was printed.
# shellcheck disable=SC2154 # case_dir, tool, bg_pid, status: see harness.bash

setup() {
  load harness
  start_case
  with_standin
  socket=sqlimport-stop-$$-$BATS_TEST_NUMBER
  echo 'select 1;' >"$case_dir/1.sql"
  cd "$case_dir" || return 1
}

teardown() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  # Whatever a failed case left running goes with it.
  job_pids | xargs -r kill -KILL 2>/dev/null || true
  end_case
}

started() { [ -s "$mark" ]; }

# Every process of the job is stopped (state T): tool, shell, client, sleep.
all_stopped() {
  local pid states=""
  for pid in $(job_pids); do
    states+=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)
  done
  [ "${#states}" -ge 4 ] && [ -z "${states//T/}" ]
}

# A client that ignores SIGINT (one waiting for more of its script, which
# the real client's SIGINT does not end), says that it started, and works
# for a long time: only the SIGTERM that follows ends it.
slow_client="trap '' INT; echo started >>\"\$STUB_MARK\"; echo 'rows so far'; sleep 30"
short_client="echo started >>\"\$STUB_MARK\"; sleep 1"
export STUB_MARK

tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
pane() { tmux_ capture-pane -p -t "$1"; }
pane_has() { pane "$1" | grep -qE -- "$2"; }

@test "sigterm to the tool alone stops the whole job" {
  STUB_MARK=$mark STUB_DO=$slow_client clean_bg "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  kill -TERM "$bg_pid"
  wait_for 30 no_job_left
  wait_bg
  assert_equal "$status" 143
  # The client did not take SIGINT as its cancel; SIGTERM ended it.
  assert_equal "$(tail -n 8 out)" "rows so far

signal: terminated
a statement the client had sent may still complete on the server
rows so far

signal: terminated
a statement the client had sent may still complete on the server"
}

@test "ctrl-c at a terminal stops the job and the callers loop" {
  # The terminal sends SIGINT to the whole foreground group, the job
  # included: the tool adds no second one (the client would take it as a
  # second Ctrl-C), and SIGTERM ends the client that went on.
  local client="trap 'echo int >>\"$case_dir/ints\"' INT; echo started >>\"\$STUB_MARK\"; sleep 30"
  cat >loop.sh <<LOOP
for round in 1 2; do
  STUB_MARK="$mark" STUB_DO="$client" "$tool" -path "$case_dir/1.sql"
done
echo "loop status \$?"
LOOP
  tmux_ new-session -d -s ctrl_c -x 200 -y 40 "bash --norc --noprofile -i"
  tmux_ send-keys -t ctrl_c "cd $case_dir && source loop.sh" Enter
  wait_for 30 started
  tmux_ send-keys -t ctrl_c C-c
  wait_for 30 no_job_left
  # The shell runs this once the loop is over, broken off or not; quoted in
  # two so that only its output matches.
  tmux_ send-keys -t ctrl_c "echo 'prompt''-back'" Enter
  wait_for 60 pane_has ctrl_c '^prompt-back$'
  pane ctrl_c >screen
  holds screen "signal: interrupt"
  assert_equal "$(cat "$mark")" "started"  # the second round never started
  lacks screen "loop status"
  assert_equal "$(cat ints)" "int"
}

@test "ctrl-c reaches the client where dev tty cannot be opened" {
  # A chroot or container with a minimal /dev: the tool has a controlling
  # terminal, but no /dev/tty node that opens (a device with no driver is
  # bound over it here). The job stays in the terminal's foreground group
  # all the same, so Ctrl-C reaches the client as its cancel, once.
  unshare --mount --propagation private true 2>/dev/null ||
    skip "no mount namespaces here"
  mknod notty c 1 250
  ! cat notty 2>/dev/null || skip "a device with no driver opens here"
  cat >client.sh <<CLIENT
trap 'echo int >>"$case_dir/ints"' INT
echo started >>"$mark"
while :; do sleep 1; done
CLIENT
  # shellcheck disable=SC2016 # expanded by the pane's shell
  printf '%s\n' 'trap : INT' "cd '$case_dir'" \
    "export STUB_MARK='$mark' STUB_DO='. $case_dir/client.sh'" \
    "unshare --mount --propagation private sh -c 'mount --bind notty /dev/tty && exec \"\$0\" \"\$@\"' '$tool' -path '$case_dir/1.sql' >out" \
    'echo "status $?" >status' 'exec sleep 600' >pane.sh
  tmux_ new-session -d -s notty -x 200 -y 40 "bash --norc --noprofile pane.sh"
  wait_for 30 started
  tmux_ send-keys -t notty C-c
  wait_for 30 test -s status
  assert_equal "$(cat status)" "status 130"
  assert_equal "$(cat ints)" int
}

@test "a job that outlives sigterm is killed" {
  # The stand-in notes the SIGINT it gets and goes on, and SIGTERM too; only
  # SIGKILL ends it: after the grace period, or sooner when another signal
  # comes, even at once with the first: SIGINT still comes first, and
  # SIGTERM before SIGKILL. "Sooner" is judged against the grace period as
  # measured in this same run, both timed from the moment the stand-in got
  # SIGINT.
  local stubborn="trap 'echo int >>\"\$STUB_MARK\"' INT
    trap 'echo term >>\"\$STUB_MARK\"' TERM
    echo started >>\"\$STUB_MARK\"; while :; do sleep 1 & wait \$!; done"
  local second took_grace="" took since
  for second in none INT; do
    rm -f "$mark"
    STUB_MARK=$mark STUB_DO=$stubborn clean_bg "$tool" -path "$case_dir/1.sql" >out
    wait_for 30 started
    kill -TERM "$bg_pid"
    if [ "$second" != none ]; then kill -s "$second" "$bg_pid"; fi
    wait_for 30 holds "$mark" int
    since=$(now_ms)
    # The tool ends only once its job is gone, and waiting for it costs
    # nothing, where polling the process table on a loaded machine would
    # add its own delay to both figures.
    wait_bg
    took=$(($(now_ms) - since))
    echo "second signal $second: the job ended $took ms after SIGINT"
    # The first signal, which for two sent at once is the kernel's choice.
    case $status in
      143) assert_equal "$(grep -c '^signal: terminated$' out)" 2 ;;
      130) assert_equal "$(grep -c '^signal: interrupt$' out)" 2 ;;
      *) fail "$second: the tool ended with status $status" ;;
    esac
    [ "$second" != none ] || [ "$status" = 143 ]
    no_job_left
    assert_equal "$second: $(cat "$mark")" "$second: $(printf 'started\nint\nterm')"
    if [ "$second" = none ]; then
      took_grace=$took
    else
      [ "$took" -lt $((took_grace / 2)) ]
    fi
  done
}

@test "a repeat of the stop signal is the same stop whoever sends it" {
  # Plain `timeout` signals the tool and then its group, and two supervisors
  # may both send TERM: neither may cut the steps short. SIGTERM comes a
  # second after the first signal reached the tool, not sooner, which the
  # clock here (read before that signal, and after the stand-in noted it)
  # can only overstate. Both signals
  # go to the tool's pid alone: a signal to the group would reach the
  # stand-in directly.
  local client="trap 'echo int >>\"\$STUB_MARK\"' INT
    trap 'echo term >>\"\$STUB_MARK\"; exit 0' TERM
    echo started >>\"\$STUB_MARK\"; while :; do sleep 1 & wait \$!; done"
  local sender sent took
  for sender in same other; do
    rm -f "$mark"
    STUB_MARK=$mark STUB_DO=$client clean_bg "$tool" -path "$case_dir/1.sql" >out
    wait_for 30 started
    sent=$(now_ms)
    kill -TERM "$bg_pid"
    wait_for 30 holds "$mark" int
    if [ "$sender" = same ]; then
      kill -TERM "$bg_pid"
    else
      # shellcheck disable=SC2016 # expanded by the inner shell
      sh -c 'kill -TERM "$1"' sh "$bg_pid"
    fi
    wait_for 30 holds "$mark" term
    took=$(($(now_ms) - sent))
    wait_bg
    assert_equal "$status" 143
    assert_equal "$(grep -c '^signal: terminated$' out)" 2
    echo "$sender: SIGTERM seen at the client $took ms after the stop"
    [ "$took" -ge 1000 ]
  done
}

@test "timeout stops the job and the report is printed" {
  # Plain timeout signals the tool and then its group; --foreground, the
  # tool alone. Either way the report follows, twice.
  local how
  for how in "" --foreground; do
    rm -f "$mark"
    STUB_MARK=$mark STUB_DO=$long_client \
      clean_bg setsid timeout ${how:+"$how"} 2 "$tool" -path "$case_dir/1.sql" >"out$how"
    wait_bg
    assert_equal "timeout $how: $status" "timeout $how: 124"
    assert_equal "timeout $how: $(grep -c '^signal: terminated$' "out$how")" "timeout $how: 2"
    wait_for 30 no_job_left
  done
}

@test "a stalled reader does not hold a stopped tool" {
  mkfifo fifo
  # Held open for writing and reading here, and never read: the report of
  # 2 MiB fills the pipe and stalls.
  exec 7<>fifo
  STUB_MARK=$mark STUB_FLOOD_MIB=1 STUB_DO="echo started >>\"\$STUB_MARK\"; sleep 30" \
    clean_bg "$tool" -path "$case_dir/1.sql" >fifo
  wait_for 30 started
  kill -TERM "$bg_pid"
  wait_for 60 tool_ended
  wait_bg
  assert_equal "$status" 143
  exec 7>&-
}

@test "a client that reads nothing of a compressed script does not hold the stop" {
  # Far more than the pipe into the client holds: the tool has bytes left
  # to give a client that never reads them.
  yes 'select 1;' | head -c 64M | gzip -1 >big.sql.gz
  STUB_MARK=$mark STUB_DO=$slow_client clean_bg "$tool" -path "$case_dir/big.sql.gz" >out
  wait_for 30 started
  kill -TERM "$bg_pid"
  wait_for 30 tool_ended
  wait_bg
  assert_equal "$status" 143
  holds out "signal: terminated"
  wait_for 30 no_job_left
}

@test "ctrl-z stops the whole job and fg resumes it" {
  # The client works two seconds unless it is stopped.
  tmux_ new-session -d -s ctrl_z -x 200 -y 40 "bash --norc --noprofile -i"
  tmux_ send-keys -t ctrl_z "cd $case_dir && STUB_MARK='$mark' STUB_DO='echo started >>\"\$STUB_MARK\"; sleep 2; echo finished >>\"\$STUB_MARK\"' '$tool' -path '$case_dir/1.sql'" Enter
  wait_for 30 started
  tmux_ send-keys -t ctrl_z C-z
  wait_for 30 pane_has ctrl_z 'Stopped'
  # Longer than the client's work: had anything of the job gone on while
  # the shell shows it stopped, it would have finished by now.
  sleep 3
  lacks "$mark" finished
  all_stopped
  tmux_ send-keys -t ctrl_z "fg" Enter
  wait_for 60 holds "$mark" finished
  wait_for 30 no_job_left
}

@test "first process of a pid namespace stops on sigterm" {
  unshare --pid --fork --mount-proc true 2>/dev/null ||
    skip "no PID namespaces here"
  STUB_MARK=$mark STUB_DO=$slow_client \
    clean_bg unshare --pid --fork --mount-proc "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  kill -TERM "$(pgrep -P "$bg_pid")"
  wait_for 30 no_job_left
  wait_bg
  assert_equal "$status" 143
  holds out "signal: terminated"
}

@test "signals the caller ignored leave the import alone" {
  # nohup's hangup, and a background job's interrupt, sent to the whole
  # group. The tool leaves them be and so does the stand-in, which keeps
  # them ignored; the real client catches SIGINT even when it starts
  # ignored, and would cancel its statement.
  local how wrapper signal
  for how in "nohup:HUP" "ignore-int:INT"; do
    wrapper=${how%%:*} signal=${how#*:}
    rm -f "$mark"
    # shellcheck disable=SC2016 # expanded by the inner shell
    case $wrapper in
      nohup) set -- nohup "$tool" ;;
      *) set -- sh -c 'trap "" INT; exec "$0" "$@"' "$tool" ;;
    esac
    STUB_MARK=$mark STUB_DO=$short_client \
      clean_bg setsid "$@" -path "$case_dir/1.sql" >"out.$wrapper" 2>/dev/null
    wait_for 30 started
    # setsid made the tool the leader of a group of its own.
    kill -s "$signal" -- "-$bg_pid"
    wait_bg
    assert_equal "$wrapper: $status" "$wrapper: 0"
    assert_equal "$wrapper: $(wc -l <"out.$wrapper")" "$wrapper: 1"
  done
}

# The cases below tell a job that was stopped from one that ended by itself,
# so their client works for longer than any wait of theirs.
long_client="trap '' INT; echo started >>\"\$STUB_MARK\"; echo 'rows so far'; sleep 600"

@test "every signal that would end the tool stops the job" {
  # Each stops the job and ends the tool by itself; the real-time ones at
  # both ends of their range.
  local how signal description
  for how in "USR1:user defined signal 1" "USR2:user defined signal 2" \
    "ALRM:alarm clock" "VTALRM:virtual timer expired" \
    "PROF:profiling timer expired" "IO:I/O possible" "PWR:power failure" \
    "STKFLT:stack fault" "XCPU:CPU time limit exceeded" \
    "RTMIN:signal $(kill -l RTMIN)" "RTMAX:signal $(kill -l RTMAX)"; do
    signal=${how%%:*} description=${how#*:}
    rm -f "$mark"
    STUB_MARK=$mark STUB_DO=$long_client clean_bg "$tool" -path "$case_dir/1.sql" >out
    wait_for 30 started
    kill -s "$signal" "$bg_pid"
    wait_for 30 no_job_left
    wait_bg
    assert_equal "$signal: $status" "$signal: $((128 + $(kill -l "$signal")))"
    assert_equal "$signal: $(grep -c "^signal: $description\$" out)" "$signal: 2"
  done
}

@test "signals that keep their meaning leave the import alone" {
  local signal
  for signal in WINCH URG CONT CHLD; do
    rm -f "$mark"
    STUB_MARK=$mark STUB_DO=$short_client clean_bg "$tool" -path "$case_dir/1.sql" >"out.$signal"
    wait_for 30 started
    kill -s "$signal" "$bg_pid"
    wait_bg
    assert_equal "$signal: $status" "$signal: 0"
    assert_equal "$signal: $(wc -l <"out.$signal")" "$signal: 1"  # the echo line
  done
}

@test "sigkill to the process group leaves nothing" {
  # SIGKILL to the tool alone can't be caught; to its process group, as
  # supervisors and `timeout -s KILL` send it, it ends the whole job.
  STUB_MARK=$mark STUB_DO=$long_client clean_bg setsid "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  # setsid made the tool the leader of a group of its own.
  kill -KILL -- "-$bg_pid"
  wait_for 30 no_job_left
  wait_bg
  assert_equal "$status" 137
}

@test "a pid namespace without its own proc stops the whole job" {
  # /proc counts the tool's children in the parent namespace here.
  unshare --pid --fork true 2>/dev/null || skip "no PID namespaces here"
  STUB_MARK=$mark STUB_DO=$long_client \
    clean_bg unshare --pid --fork "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  kill -TERM "$(pgrep -P "$bg_pid")"
  wait_for 30 no_job_left
  wait_bg
  assert_equal "$status" 143
  assert_equal "$(grep -c '^signal: terminated$' out)" 2
  lacks out "may not have reached"  # nothing missed
}

@test "without a list of children the shell is stopped and the report says so" {
  # An empty /proc: the tool can't list the job, so only the shell gets
  # the stop; the client, orphaned, goes on.
  unshare --mount --propagation private true 2>/dev/null ||
    skip "no mount namespaces here"
  # shellcheck disable=SC2016 # expanded by the inner shell
  STUB_MARK=$mark STUB_DO=$long_client clean_bg unshare --mount \
    --propagation private sh -c 'mount -t tmpfs none /proc && exec "$0" "$@"' \
    "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  kill -TERM "$bg_pid"
  wait_for 30 tool_ended
  wait_bg
  assert_equal "$status" 143
  assert_equal "$(grep -c "^the stop may not have reached every process of the job: the job's processes could not be listed\$" out)" 2
}

@test "a stopped job gets each step with sigcont" {
  # The job (not the tool) is stopped with SIGSTOP; the client must still
  # meet SIGINT and SIGTERM, not only the SIGKILL after the grace period.
  STUB_MARK=$mark \
    STUB_DO="trap 'echo int >>\"$case_dir/client\"' INT; trap 'echo term >>\"$case_dir/client\"; exit 0' TERM; echo started >>\"\$STUB_MARK\"; while :; do sleep 600 & wait; done" \
    clean_bg "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  job_but_tool() { job_pids | grep -vx "$bg_pid"; }
  job_stopped() {
    local pid
    for pid in $(job_but_tool); do
      [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = T ] || return 1
    done
  }
  # shellcheck disable=SC2046 # one pid a word
  kill -STOP $(job_but_tool)
  wait_for 30 job_stopped  # the shell, the client and its sleep
  kill -TERM "$bg_pid"
  wait_for 30 no_job_left
  wait_bg
  assert_equal "$status" 143
  assert_equal "$(cat client)" $'int\nterm'
}

@test "every process of the job gets the first step at once" {
  # A chain of twelve shells, each running the next in the foreground, each
  # noting which signal reached it first. Had the stop gone down one level
  # a round (a round is 100 ms), the lower ones would meet SIGTERM (at 1 s)
  # first.
  cat >level.sh <<'LEVEL'
trap 'echo "$1 int" >>"$2/levels"; exit 0' INT
trap 'echo "$1 term" >>"$2/levels"; exit 0' TERM
if [ "$1" -lt 12 ]; then
  sh "$0" $(($1 + 1)) "$2"
else
  echo started >>"$STUB_MARK"
  while :; do sleep 1 & wait $!; done
fi
LEVEL
  STUB_MARK=$mark STUB_DO="sh '$case_dir/level.sh' 1 '$case_dir'" \
    clean_bg "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  kill -TERM "$bg_pid"
  wait_for 30 no_job_left
  wait_bg
  assert_equal "$status" 143
  assert_equal "$(grep -c ' int$' levels)" 12
}

@test "a process orphaned during a stop gets the step under way" {
  # The client notes SIGINT and SIGTERM and goes on. Its background job
  # (x) starts y once SIGTERM has reached it and a later round of the stop
  # has ended a probe (so that the round that followed the shell's end is
  # over), and ends: y is orphaned, which sends the tool no SIGCHLD. y must
  # meet SIGTERM too, in a later round, not only the SIGKILL at the end.
  # The probe and y are born with SIGTERM blocked, so that one that comes
  # before they are ready waits for them. (Perl: a shell can't block a
  # signal.)
  cat >x.pl <<'X'
use POSIX;
my ($mark, $y) = @ARGV;
my $term = POSIX::SigSet->new(SIGTERM);
$SIG{TERM} = sub {
  sigprocmask(SIG_BLOCK, $term);
  my $probe = fork();
  if ($probe == 0) {
    $SIG{TERM} = 'DEFAULT';
    sigprocmask(SIG_UNBLOCK, $term);
    sleep 600 while 1;
  }
  waitpid($probe, 0);
  if (fork() == 0) {
    $SIG{TERM} = sub { open(my $f, '>>', $y); print $f "term\n"; exit 0 };
    open(my $f, '>', $y); print $f "up\n"; close $f;
    sigprocmask(SIG_UNBLOCK, $term);
    sleep 600 while 1;
  }
  exit 0;
};
open(my $f, '>>', $mark); print $f "x\n"; close $f;
sleep 600 while 1;
X
  STUB_MARK=$mark \
    STUB_DO="trap 'echo int >>\"\$STUB_MARK\"' INT; trap 'echo term >>\"\$STUB_MARK\"' TERM; perl \"$case_dir/x.pl\" \"\$STUB_MARK\" \"$case_dir/y\" & echo started >>\"\$STUB_MARK\"; while :; do sleep 600 & wait; done" \
    clean_bg "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 holds "$mark" x
  wait_for 30 holds "$mark" started
  kill -TERM "$bg_pid"
  wait_for 30 no_job_left
  wait_bg
  assert_equal "$status" 143
  assert_equal "$(cat y)" $'up\nterm'
}

@test "the callers own children are not the job" {
  # `sidecar & exec sqlimport`: the sidecar is the tool's child, but not
  # its job. A stop leaves it alone, and the tool does not wait for it.
  # shellcheck disable=SC2016 # expanded by the inner shell
  STUB_MARK=$mark STUB_DO=$long_client clean_bg sh -c \
    'sleep 600 & echo $! >sidecar.pid; exec "$0" "$@"' "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  kill -TERM "$bg_pid"
  wait_for 30 tool_ended
  wait_bg
  assert_equal "$status" 143
  assert_equal "$(grep -c '^signal: terminated$' out)" 2
  lacks out "may not have reached"
  kill -0 "$(cat sidecar.pid)"  # still there
  kill -KILL "$(cat sidecar.pid)"
}

@test "the callers grandchildren are not the job" {
  # The caller's own background job leaves an orphan behind while the tool
  # runs: born before the shell and orphaned after it started, or born
  # after it. Neither comes to the tool or its job, and a stop leaves both
  # alone.
  local when
  for when in before after; do
    rm -f "$mark" gc.pid sub.pid
    # shellcheck disable=SC2016 # expanded by the inner shell
    case $when in
      before) set -- '(sleep 300 & echo $! >gc.pid; sleep 1) &' ;;
      after) set -- '(sleep 1; sleep 300 & echo $! >gc.pid) &' ;;
    esac
    # shellcheck disable=SC2016 # expanded by the inner shell
    STUB_MARK=$mark STUB_DO=$long_client clean_bg sh -c \
      "$1"' echo $! >sub.pid; exec "$0" "$@"' "$tool" -path "$case_dir/1.sql" >out
    wait_for 30 started
    orphaned() {
      [ -s gc.pid ] && [ -s sub.pid ] && ! kill -0 "$(cat sub.pid)" 2>/dev/null
    }
    wait_for 30 orphaned
    kill -TERM "$bg_pid"
    wait_for 30 tool_ended
    wait_bg
    assert_equal "$when: $status" "$when: 143"
    kill -0 "$(cat gc.pid)"  # still there
    kill -KILL "$(cat gc.pid)"
  done
}

@test "sigkill to the tool leaves its job to be stopped all the same" {
  # The tool can't catch SIGKILL; its job's watcher sees it go and stops
  # the job the same way, SIGINT first. Sent to the tool alone, or to the
  # group it was started in, which away from a terminal the job has left.
  local stubborn="trap 'echo int >>\"\$STUB_MARK\"' INT
    trap 'echo term >>\"\$STUB_MARK\"' TERM
    echo started >>\"\$STUB_MARK\"; while :; do sleep 1 & wait \$!; done"
  local to
  for to in tool group; do
    rm -f "$mark"
    STUB_MARK=$mark STUB_DO=$stubborn clean_bg setsid "$tool" -path "$case_dir/1.sql" >out
    wait_for 30 started
    case $to in
      tool) kill -KILL "$bg_pid" ;;
      group) kill -KILL -- "-$bg_pid" ;;
    esac
    wait_bg
    assert_equal "$to: $status" "$to: 137"
    wait_for 30 no_job_left
    assert_equal "$to: $(cat "$mark")" "$to: $(printf 'started\nint\nterm')"
  done
}

# start_as HOW: sets `launch` to the words that start the tool that way, and
# `after_start` to what is done to it once its job runs; fails the case's
# row with `skip_row` set when this build or machine can't start it so.
# Each keeps the tool's pid: every step execs the next.
start_as() {
  launch=() after_start=: skip_row=""
  local copy=$case_dir/sqlimport lib
  case $1 in
    loader)
      local interpreter
      interpreter=$(readelf -l "$tool" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
      [ -n "$interpreter" ] || { skip_row="a static program has no loader"; return; }
      launch=("$interpreter" "$tool")
      ;;
    library-path)
      # Its library found only through LD_LIBRARY_PATH: the system's copy
      # is an empty file in a mount namespace of the tool's own.
      lib=$(ldd "$tool" | awk '/libutf8proc/ { print $3 }')
      [ -n "$lib" ] || { skip_row="the program has no shared library of its own"; return; }
      mkdir -p private
      cp "$lib" private/
      : >empty.so
      # shellcheck disable=SC2016 # expanded by the inner shell
      launch=(unshare --mount --propagation private sh -c
        'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$case_dir/empty.so" "$lib"
        env LD_LIBRARY_PATH="$case_dir/private" "$tool")
      # The library is found that way only.
      # shellcheck disable=SC2016 # expanded by the inner shell
      ! unshare --mount --propagation private sh -c \
        'mount --bind "$0" "$1" && exec "$2" --version' "$case_dir/empty.so" "$lib" "$tool" \
        >/dev/null 2>&1 || fail "the system's library is still found"
      ;;
    valgrind)
      ! ldd "$tool" | grep -q libasan ||
        { skip_row="a sanitizer build does not run under valgrind"; return; }
      command -v valgrind >/dev/null || { skip_row="no valgrind here"; return; }
      launch=(valgrind -q "--log-file=$case_dir/memcheck.%p" "$tool")
      ;;
    non-executable | deleted | replaced)
      rm -f "$copy"
      cp "$tool" "$copy"
      launch=("$copy")
      case $1 in
        non-executable) after_start="chmod a-x $copy" ;;
        deleted) after_start="rm $copy" ;;
        replaced) after_start="cp /bin/true $copy.new && mv $copy.new $copy" ;;
      esac
      ;;
  esac
}

@test "the job is watched however the tool was started" {
  # Through the dynamic loader, with its library found only through
  # LD_LIBRARY_PATH, under valgrind, with its file made non-executable,
  # deleted or replaced while it runs: a job that runs on past its start
  # ends with its true report (the echo line alone), and a SIGKILL of the
  # tool still has the job cancelled, SIGINT first.
  local until_go="echo started >>\"\$STUB_MARK\"; until [ -e '$case_dir/go' ]; do sleep 0.05; done; sleep 0.5"
  local stubborn="trap 'echo int >>\"\$STUB_MARK\"' INT
    trap 'echo term >>\"\$STUB_MARK\"' TERM
    echo started >>\"\$STUB_MARK\"; while :; do sleep 1 & wait \$!; done"
  local how skipped=()
  for how in loader library-path valgrind non-executable deleted replaced; do
    start_as "$how"
    if [ -n "$skip_row" ]; then skipped+=("$how: $skip_row"); continue; fi
    rm -f "$mark" go
    STUB_MARK=$mark STUB_DO=$until_go clean_bg "${launch[@]}" -path "$case_dir/1.sql" >out
    wait_for 60 started
    eval "$after_start"
    touch go
    wait_bg
    assert_equal "$how: $status" "$how: 0"
    assert_equal "$how: $(cat out)" "$how: $(head -n 1 out)"

    start_as "$how"
    rm -f "$mark"
    STUB_MARK=$mark STUB_DO=$stubborn clean_bg setsid "${launch[@]}" -path "$case_dir/1.sql" >out
    wait_for 60 started
    eval "$after_start"
    kill -KILL "$bg_pid"
    wait_bg
    assert_equal "$how: $status" "$how: 137"
    wait_for 30 no_job_left
    assert_equal "$how: $(cat "$mark")" "$how: $(printf 'started\nint\nterm')"
  done
  if [ "${#skipped[@]}" -gt 0 ]; then
    skip "$(IFS=';'; echo "not run: ${skipped[*]}")"
  fi
}

@test "memcheck finds nothing in an import that works fails or is stopped" {
  # A compressed script too, whole and damaged.
  start_as valgrind
  [ -z "$skip_row" ] || skip "$skip_row"
  local how
  yes 'select 1;' | head -c 4M | gzip -1 >2.sql.gz
  head -c 100 2.sql.gz >cut.sql.gz
  for how in works fails stopped compressed damaged; do
    rm -f "$mark" memcheck.*
    case $how in
      works) STUB_MARK=$mark STUB_DO=$short_client clean_bg "${launch[@]}" -path "$case_dir/1.sql" >out ;;
      compressed) STUB_MARK=$mark STUB_DO=$short_client clean_bg "${launch[@]}" -path "$case_dir/2.sql.gz" >out ;;
      damaged) STUB_MARK=$mark clean_bg "${launch[@]}" -path "$case_dir/cut.sql.gz" >out ;;
      fails) STUB_MARK=$mark STUB_DO=$short_client STUB_EXIT=1 clean_bg "${launch[@]}" -path "$case_dir/1.sql" >out ;;
      stopped)
        STUB_MARK=$mark STUB_DO=$slow_client clean_bg setsid "${launch[@]}" -path "$case_dir/1.sql" >out
        wait_for 60 started
        kill -TERM "$bg_pid"
        ;;
    esac
    wait_bg
    case $how in
      works | compressed) assert_equal "$how: $status $(wc -l <out)" "$how: 0 1" ;;
      damaged) assert_equal "$how: $status $(grep -c '^/.*cut.sql.gz: ' out)" "$how: 0 2" ;;
      fails) assert_equal "$how: $status $(grep -c '^exit status 1$' out)" "$how: 0 2" ;;
      stopped) assert_equal "$how: $status $(grep -c '^signal: terminated$' out)" "$how: 143 2" ;;
    esac
    wait_for 30 no_job_left
    # The tool's log and its watcher's; valgrind's own notes (a system call
    # it does not know) start with --, a finding with ==.
    ls memcheck.* >/dev/null
    if grep -h '^==' memcheck.*; then fail "$how: memcheck reported the above"; fi
  done
}

@test "a process proc does not show still gets the stop" {
  # Its parent's children list names it, but /proc shows nothing of it (an
  # empty folder mounted over its entry, as hidepid or another user's
  # process would): it is reached by its pid all the same (a background
  # process of a script ignores SIGINT: SIGTERM is the step it shows), and
  # the report
  # says that what it started could not be listed.
  unshare --mount --propagation private true 2>/dev/null ||
    skip "no mount namespaces here"
  mkdir empty
  cat >hidden.sh <<HIDDEN
trap 'echo term >>"$case_dir/hidden"; exit 0' TERM
echo \$\$ >"$case_dir/hidden.pid"
while :; do sleep 1 & wait \$!; done
HIDDEN
  STUB_MARK=$mark \
    STUB_DO="sh '$case_dir/hidden.sh' & echo started >>\"\$STUB_MARK\"; sleep 600" \
    clean_bg unshare --mount --propagation private "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  wait_for 30 test -s hidden.pid
  nsenter -t "$bg_pid" -m mount --bind "$case_dir/empty" "/proc/$(cat hidden.pid)"
  kill -TERM "$bg_pid"
  wait_for 30 tool_ended
  wait_bg
  assert_equal "$status" 143
  assert_equal "$(cat hidden)" term  # started in the background: no SIGINT
  assert_equal "$(grep -c "^the stop may not have reached every process of the job: some process's children could not be listed\$" out)" 2
}

@test "a process the stop cannot end is named in the report" {
  # The tool may not send SIGKILL (a filter refuses it, as it would refuse
  # a process of another user); the client ignores the rest. The tool
  # gives up on it two seconds after SIGKILL, and says so.
  STUB_MARK=$mark STUB_DO="trap '' INT TERM; echo started >>\"\$STUB_MARK\"; while :; do sleep 1; done" \
    clean_bg "${REFUSE_SYSCALL:?}" kill,pidfd_send_signal ,9 \
    "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  kill -TERM "$bg_pid"
  wait_for 60 tool_ended
  wait_bg
  # The client's sleeps come and go: one listed may be gone by the kill.
  job_pids | xargs -r kill -KILL 2>/dev/null || true
  assert_equal "$status" 143
  assert_equal "$(grep -c '^signal: terminated$' out)" 2
  assert_equal "$(grep -cE '^the stop could not end every process of the job: [0-9]+ \((sh|dash|mysql|sleep)\): operation not permitted' out)" 2
}

# In a PID namespace of its own the next pid can be chosen (ns_last_pid),
# so that a new process of the job gets the pid of the shell, once reaped.
can_recycle_pids() {
  unshare --pid --fork --mount-proc sh -c \
    'echo 100 >/proc/sys/kernel/ns_last_pid' 2>/dev/null
}

# recycle.sh SHELL SCRIPT FILE: waits until SHELL is reaped, then starts
# `sh SCRIPT` with its pid and orphans it, so that it comes to the tool,
# once it has written FILE; then holds the output until that pid is gone
# again.
write_recycle() {
  # shellcheck disable=SC2016 # expanded by the script
  printf '%s\n' \
    'while [ -e "/proc/$1" ]; do :; done' \
    'sh -c '\''echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; sh "$2" &' \
    '  while [ ! -e "$3" ]; do :; done'\'' sh "$1" "$2" "$3"' \
    'while [ -e "/proc/$1" ]; do :; done' >recycle.sh
}

@test "a recycled pid is neither the shell nor skipped" {
  can_recycle_pids || skip "no PID namespace whose next pid can be set"
  write_recycle
  # Not in a stop: the client, once the tool has it as the shell's child,
  # kills the shell and stays until the process that gets the shell's pid
  # has ended with status 0, orphaned, and been reaped.
  cat >zero.sh <<ZERO
echo \$\$ >"$case_dir/zero.pid"
while [ -e "/proc/\$PPID" ]; do :; done
ZERO
  # Sourced by the stand-in, whose parent is the shell, whose parent is the
  # job's watcher, whose parent is the tool. Until the shell ends, the tool
  # reads nothing but lists of children: a read after the client has
  # started lists it.
  cat >client.sh <<CLIENT
watcher=\$(awk '/^PPid:/ { print \$2 }' /proc/\$PPID/status)
tool=\$(awk '/^PPid:/ { print \$2 }' /proc/\$watcher/status)
reads() { awk '/^rchar:/ { print \$2 }' /proc/\$tool/io; }
before=\$(reads)
while [ "\$(reads)" = "\$before" ]; do sleep 0.01; done
echo \$PPID >"$case_dir/shell.pid"
sh "$case_dir/recycle.sh" \$PPID "$case_dir/zero.sh" "$case_dir/zero.pid" &
kill -TERM \$PPID
# Nothing forked from here on: it could take the pid meant for zero.sh.
while [ ! -s "$case_dir/zero.pid" ]; do :; done
read -r zero <"$case_dir/zero.pid"
while [ -e "/proc/\$zero" ]; do :; done
CLIENT
  STUB_MARK=$mark STUB_DO=". '$case_dir/client.sh'" \
    clean_bg unshare --pid --fork --mount-proc "$tool" -path "$case_dir/1.sql" >status.out
  wait_for 30 tool_ended
  wait_bg
  assert_equal "$(cat zero.pid)" "$(cat shell.pid)"  # the pid was recycled
  assert_equal "$(tail -n 2 status.out)" "signal: terminated
a statement the client had sent may still complete on the server"

  # In a stop: the shell gets SIGINT and is reaped; the process that gets
  # its pid must meet SIGTERM (SIGINT it ignores, as a background job) and
  # not only SIGKILL. The recycler blocks SIGTERM before the stop, and its
  # child is born with it blocked, so that a SIGTERM sent before the child
  # is ready waits for it. (Perl: a shell can't block a signal.)
  cat >recycle.pl <<'RECYCLE'
use POSIX;
my ($shell, $file, $mark) = @ARGV;
my $term = POSIX::SigSet->new(SIGTERM);
sigprocmask(SIG_BLOCK, $term);
open(my $m, '>>', $mark); print $m "recycler\n"; close $m;
select(undef, undef, undef, 0.01) while -e "/proc/$shell";
open(my $n, '>', '/proc/sys/kernel/ns_last_pid'); print $n $shell - 1; close $n;
if (fork() == 0) {
  $SIG{TERM} = sub { open(my $f, '>>', $file); print $f "term\n"; exit 0 };
  open(my $f, '>', "$file.pid"); print $f "$$\n"; close $f;
  sigprocmask(SIG_UNBLOCK, $term);
  sleep 600 while 1;
}
RECYCLE
  STUB_MARK=$mark \
    STUB_DO="trap : INT TERM; echo \$PPID >\"$case_dir/shell.pid\"; perl \"$case_dir/recycle.pl\" \$PPID \"$case_dir/term\" \"\$STUB_MARK\" & sleep 600" \
    clean_bg unshare --pid --fork --mount-proc "$tool" -path "$case_dir/1.sql" >stop.out
  wait_for 30 holds "$mark" recycler
  kill -TERM "$(pgrep -P "$bg_pid")"
  wait_for 30 no_job_left
  wait_bg
  assert_equal "$status" 143
  assert_equal "$(cat term.pid)" "$(cat shell.pid)"  # recycled in the stop
  assert_equal "$(cat term)" term  # met SIGTERM before SIGKILL
}

@test "progress stops reading a reaped shells pid" {
  # At a terminal: the client reads 1 MiB of the 24 and, once the progress
  # line shows that (so the tool has it as the shell's child), kills the
  # shell and stays; a new process gets the shell's pid once it is reaped,
  # with the script open as its standard input, half of it read. The line
  # must go on showing the client's place, never that process's.
  can_recycle_pids || skip "no PID namespace whose next pid can be set"
  write_recycle
  head -c $((24 << 20)) /dev/zero | tr '\0' ' ' >large.sql
  cat >half.sh <<HALF
exec <"$case_dir/large.sql" >/dev/null 2>&1
dd bs=1M count=12 of=/dev/null 2>/dev/null
echo \$\$ >"$case_dir/half.pid"
until [ -e "$case_dir/go" ]; do sleep 0.05; done
HALF
  # Sourced by the stand-in, whose parent is the shell.
  cat >client.sh <<CLIENT
dd bs=1M count=1 of=/dev/null 2>/dev/null
until grep -aq 'sqlimport: 4%' "$case_dir/raw" 2>/dev/null; do sleep 0.05; done
echo \$PPID >"$case_dir/shell.pid"
sh "$case_dir/recycle.sh" \$PPID "$case_dir/half.sh" "$case_dir/half.pid" &
kill -TERM \$PPID
# Nothing forked from here on: it could take the pid meant for half.sh.
read -r _ <"$case_dir/release"
CLIENT
  cat >pane.sh <<PANE
cd "$case_dir"
STUB_MARK="$mark" STUB_DO=". '$case_dir/client.sh'" \
  unshare --pid --fork --mount-proc "$tool" -path "$case_dir/large.sql" >out
echo finished >finished
exec sleep 600
PANE
  mkfifo release
  tmux_ new-session -d -s progress -x 200 -y 10 "bash --norc --noprofile pane.sh"
  tmux_ pipe-pane -o -t progress "cat >>$case_dir/raw"
  wait_for 30 test -e half.pid
  # Each tick of the line reads where its readers stand: after three more
  # reads by the tool, a whole tick came after the new process took the
  # pid.
  # The tool is the sqlimport that is not the child of another (its job's
  # watcher is).
  local pid parent tool_pid reads _
  for pid in $(job_pids); do
    # A process of the job may end meanwhile (the client's dd).
    parent=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) ||
      continue
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sqlimport ] &&
      [ "$(cat "/proc/$parent/comm" 2>/dev/null)" != sqlimport ]; then
      tool_pid=$pid
    fi
  done
  tool_reads() { awk '/^rchar:/ { print $2 }' "/proc/$tool_pid/io"; }
  read_more() { [ "$(tool_reads)" != "$reads" ]; }
  for _ in 1 2 3; do
    reads=$(tool_reads)
    wait_for 30 read_more
  done
  touch go
  echo >release
  wait_for 30 test -e finished
  assert_equal "$(cat half.pid)" "$(cat shell.pid)"  # the pid was recycled
  lacks raw "sqlimport: 50%"
  assert_equal "$(tail -n 2 out)" "signal: terminated
a statement the client had sent may still complete on the server"
}

# The seccomp filters below refuse one call when its first argument is
# this number.
PR_SET_DUMPABLE=4 PR_SET_CHILD_SUBREAPER=36 SIGUSR1=10

@test "where the job cant have a subreaper the report says so" {
  # The shell gets the stop; the client, orphaned, goes elsewhere.
  STUB_MARK=$mark STUB_DO=$long_client clean_bg "${REFUSE_SYSCALL:?}" \
    prctl "$PR_SET_CHILD_SUBREAPER" "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  kill -TERM "$bg_pid"
  wait_for 30 tool_ended
  wait_bg
  assert_equal "$status" 143
  assert_equal "$(grep -c "^the stop may not have reached every process of the job: the job has no subreaper\$" out)" 2
}

@test "a stop signal the tool cant catch starts nothing" {
  STUB_MARK=$mark STUB_DO=$short_client run clean "${REFUSE_SYSCALL:?}" \
    rt_sigaction "$SIGUSR1" "$tool" -path "$case_dir/1.sql"
  assert_equal "$status" 0
  assert_equal "$(grep -c '^cannot catch signal 10: Operation not permitted$' <<<"$output")" 2
  [ ! -e "$mark" ]  # no client started
}

@test "where the job cant be started the report says why" {
  # The fork of the job's watcher is refused, as a process limit would:
  # the C library's fork(), clone() with these flags, or clone3() (its
  # size, 88, the second argument) where a C library forks with that.
  # Neither the watcher nor the shell starts.
  local refuse=${REFUSE_SYSCALL:?}
  STUB_MARK=$mark STUB_DO=$short_client run clean "$refuse" clone3 ,88 \
    "$refuse" clone 0x1200011 "$tool" -path "$case_dir/1.sql"
  if [ -e "$mark" ]; then skip "this C library forks with other clone flags"; fi
  assert_equal "$status" 0
  assert_equal "$(grep -c '^fork/exec /bin/sh: Operation not permitted$' <<<"$output")" 2
}

@test "where the tool cant be made undumpable it writes no core" {
  ulimit -S -c "$(ulimit -H -c)"
  [ "$(ulimit -c)" != 0 ] || skip "cores are off here"
  STUB_MARK=$mark STUB_DO=$short_client clean_bg "${REFUSE_SYSCALL:?}" \
    prctl "$PR_SET_DUMPABLE" "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 started
  assert_equal "$(awk '/^Max core file size/ { print $5 }' "/proc/$bg_pid/limits")" 0
  wait_bg
  assert_equal "$status" 0
}
