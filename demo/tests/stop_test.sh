#!/usr/bin/env bash
# Stopping an import: each case runs the tool the way a person, a script, a
# supervisor or a container would, with the recording stand-in client first
# on PATH, stops it, and checks what is left and what was printed.
#
# usage: stop_test.sh SQLIMPORT REFUSE_SYSCALL
set -u

here=$(dirname "$(realpath "$0")")
# shellcheck source=/dev/null
source "$here/harness.sh"
tool=$(realpath "$1")
refuse_syscall=$(realpath "$2")
# Lower case only: the tool lowers every value, paths included.
root=/tmp/sqlimport-stop.$$.$RANDOM
mkdir -m 700 "$root" || exit 1
socket=sqlimport-stop-$$
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null
  pkill -KILL -f "$root/" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/bin"
ln -s "$here/standin/mysql" "$root/bin/mysql"
echo 'select 1;' >"$root/1.sql"
export PATH="$root/bin:$PATH"


# Whatever a failed case left running goes with it.
after_case() { pkill -KILL -f "$root/" 2>/dev/null; }

# Waits up to $2 seconds (tenths allowed) for the command in $1 to succeed.
within() {
  local tries
  tries=$(awk -v s="$2" 'BEGIN { print int(s * 10) }')
  until eval "$1"; do
    [ "$tries" -gt 0 ] || return 1
    tries=$((tries - 1))
    sleep 0.1
  done
}

# Processes of the job: the tool, the shell, the stand-in and anything they
# started all carry the case's STUB_MARK in their environment.
# shellcheck disable=SC2154 # $case_dir comes from begin
job_left() {
  grep -lsz -- "^STUB_MARK=$case_dir/started\$" /proc/[0-9]*/environ | grep -q .
}
no_job_left() { ! job_left; }

# The stand-in, like the real client, shrugs off SIGINT, says that it
# started, and works for a long time.
slow_client="trap '' INT; echo started >>\"\$STUB_MARK\"; echo 'rows so far'; sleep 30"
short_client="echo started >>\"\$STUB_MARK\"; sleep 1"

begin sigterm_to_the_tool_alone_stops_the_whole_job
(
  cd "$root" && STUB_MARK="$case_dir/started" \
    STUB_DO=$slow_client exec "$tool" -path "$root/1.sql" >"$case_dir/out"
) &
tool_pid=$!
check "client started" within "[ -s '$case_dir/started' ]" 10
kill -TERM "$tool_pid"
check "nothing of the job left within 3 s" within no_job_left 3
wait "$tool_pid"
check "the tool ends by SIGTERM" same "$?" 143
check "report printed twice" same "$(tail -n 6 "$case_dir/out")" "rows so far

signal: terminated
rows so far

signal: terminated"
end

begin ctrl_c_at_a_terminal_stops_the_job_and_the_callers_loop
cat >"$case_dir/loop.sh" <<LOOP
for round in 1 2; do
  STUB_MARK="$case_dir/started" STUB_DO="$slow_client" \
    "$tool" -path "$root/1.sql"
done
echo "loop status \$?"
LOOP
tmux -L "$socket" -f /dev/null new-session -d -s ctrl_c -x 200 -y 40 \
  "bash --norc --noprofile -i"
tmux -L "$socket" send-keys -t ctrl_c "cd $root && source $case_dir/loop.sh" Enter
check "client started" within "[ -s '$case_dir/started' ]" 10
tmux -L "$socket" send-keys -t ctrl_c C-c
check "nothing of the job left within 3 s" within no_job_left 3
sleep 1
tmux -L "$socket" capture-pane -p -t ctrl_c >"$case_dir/pane"
check "the report shows the interrupt" contains "$case_dir/pane" "signal: interrupt"
check "the second round never started" same "$(cat "$case_dir/started")" "started"
check "the loop was broken off" not_contains "$case_dir/pane" "loop status"
tmux -L "$socket" kill-session -t ctrl_c
end

begin a_job_that_outlives_sigterm_is_killed
# The stand-in and its sleep shrug off SIGTERM too: after the grace period,
# or at once on a second stop signal, they get SIGKILL.
stubborn="trap '' TERM INT; echo started >>\"\$STUB_MARK\"; sleep 30"
for second in none INT; do
  rm -f "$case_dir/started"
  (
    cd "$root" && STUB_MARK="$case_dir/started" STUB_DO=$stubborn \
      exec "$tool" -path "$root/1.sql" >"$case_dir/out.$second"
  ) &
  tool_pid=$!
  check "$second: client started" within "[ -s '$case_dir/started' ]" 10
  kill -TERM "$tool_pid"
  if [ "$second" = none ]; then
    check "killed after the grace period" within no_job_left 6
  else
    sleep 0.3
    kill -s "$second" "$tool_pid"
    # Well inside the two seconds of grace.
    check "killed at once on a second signal" within no_job_left 1.5
  fi
  wait "$tool_pid"
  check "$second: the tool ends by the first signal" same "$?" 143
done
end

begin a_stalled_reader_does_not_hold_a_stopped_tool
mkfifo "$case_dir/fifo"
# Held open for writing and reading here, and never read: the report of
# 2 MiB fills the pipe and stalls.
exec 7<>"$case_dir/fifo"
(
  cd "$root" && STUB_MARK="$case_dir/started" STUB_FLOOD_MIB=1 \
    STUB_DO="echo started >>\"\$STUB_MARK\"; sleep 30" \
    exec "$tool" -path "$root/1.sql" >"$case_dir/fifo"
) &
tool_pid=$!
check "client started" within "[ -s '$case_dir/started' ]" 10
kill -TERM "$tool_pid"
check "the tool gives up and ends" within "! kill -0 $tool_pid 2>/dev/null" 8
wait "$tool_pid"
check "by SIGTERM" same "$?" 143
exec 7>&-
end

begin ctrl_z_stops_the_whole_job_and_fg_resumes_it
tmux -L "$socket" -f /dev/null new-session -d -s ctrl_z -x 200 -y 40 \
  "bash --norc --noprofile -i"
tmux -L "$socket" send-keys -t ctrl_z "cd $root && STUB_MARK='$case_dir/started' STUB_DO='echo started >>\"\$STUB_MARK\"; sleep 2; echo finished >>\"\$STUB_MARK\"' '$tool' -path '$root/1.sql'" Enter
check "client started" within "[ -s '$case_dir/started' ]" 10
tmux -L "$socket" send-keys -t ctrl_z C-z
# Every process of the job is stopped (state T), none has gone.
all_stopped() {
  local pid states=""
  while read -r pid; do
    states+=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)
  done < <(grep -lsz -- "^STUB_MARK=$case_dir/started\$" /proc/[0-9]*/environ |
    cut -d/ -f3)
  [ "${#states}" -ge 4 ] && [ -z "${states//T/}" ]
}
check "tool, shell, client and sleep stopped" within all_stopped 5
sleep 3
tmux -L "$socket" send-keys -t ctrl_z "fg" Enter
check "resumed, the client finished" within "grep -q finished '$case_dir/started'" 10
check "and the whole job ended" within no_job_left 5
tmux -L "$socket" kill-session -t ctrl_z
end

begin first_process_of_a_pid_namespace_stops_on_sigterm
if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "  skipped: no PID namespaces here"
else
  (
    cd "$root" && STUB_MARK="$case_dir/started" \
      STUB_DO=$slow_client exec unshare --pid --fork --mount-proc \
      "$tool" -path "$root/1.sql" >"$case_dir/out"
  ) &
  unshare_pid=$!
  check "client started" within "[ -s '$case_dir/started' ]" 10
  kill -TERM "$(pgrep -P "$unshare_pid")"
  check "nothing of the job left within 3 s" within no_job_left 3
  wait "$unshare_pid"
  check "status 143" same "$?" 143
  check "report printed" contains "$case_dir/out" "signal: terminated"
fi
end

begin signals_the_caller_ignored_leave_the_import_alone
# nohup's hangup, and a background job's interrupt, sent to the whole group.
for how in "nohup:HUP" "ignore-int:INT"; do
  wrapper=${how%%:*} signal=${how#*:}
  rm -f "$case_dir/started"
  # shellcheck disable=SC2016 # expanded by the inner shell
  case $wrapper in
    nohup) set -- nohup "$tool" ;;
    *) set -- sh -c 'trap "" INT; exec "$0" "$@"' "$tool" ;;
  esac
  (
    cd "$root" && STUB_MARK="$case_dir/started" STUB_DO=$short_client \
      exec setsid "$@" -path "$root/1.sql" >"$case_dir/out.$wrapper" 2>/dev/null
  ) &
  job=$!
  check "$wrapper: client started" within "[ -s '$case_dir/started' ]" 10
  # setsid made the tool the leader of a group of its own.
  kill -s "$signal" -- "-$job"
  wait "$job"
  check "$wrapper: status 0" same "$?" 0
  check "$wrapper: only the echo line" same "$(wc -l <"$case_dir/out.$wrapper")" 1
done
end

begin every_signal_that_would_end_the_tool_stops_the_job
# Each stops the job and ends the tool by itself; the real-time ones at both
# ends of their range.
for how in "USR1:user defined signal 1" "USR2:user defined signal 2" \
  "ALRM:alarm clock" "VTALRM:virtual timer expired" \
  "PROF:profiling timer expired" "IO:I/O possible" "PWR:power failure" \
  "STKFLT:stack fault" "XCPU:CPU time limit exceeded" \
  "RTMIN:signal $(kill -l RTMIN)" "RTMAX:signal $(kill -l RTMAX)"; do
  signal=${how%%:*} description=${how#*:}
  rm -f "$case_dir/started"
  (
    cd "$root" && STUB_MARK="$case_dir/started" \
      STUB_DO=$slow_client exec "$tool" -path "$root/1.sql" >"$case_dir/out"
  ) &
  tool_pid=$!
  check "$signal: client started" within "[ -s '$case_dir/started' ]" 10
  kill -s "$signal" "$tool_pid"
  check "$signal: nothing of the job left within 3 s" within no_job_left 3
  wait "$tool_pid"
  check "$signal: the tool ends by it" same "$?" "$((128 + $(kill -l "$signal")))"
  check "$signal: reported twice" same "$(grep -c "^signal: $description\$" "$case_dir/out")" 2
done
end

begin signals_that_keep_their_meaning_leave_the_import_alone
for signal in WINCH URG CONT CHLD; do
  rm -f "$case_dir/started"
  (
    cd "$root" && STUB_MARK="$case_dir/started" STUB_DO=$short_client \
      exec "$tool" -path "$root/1.sql" >"$case_dir/out.$signal"
  ) &
  tool_pid=$!
  check "$signal: client started" within "[ -s '$case_dir/started' ]" 10
  kill -s "$signal" "$tool_pid"
  wait "$tool_pid"
  check "$signal: status 0" same "$?" 0
  check "$signal: only the echo line" same "$(wc -l <"$case_dir/out.$signal")" 1
done
end

begin sigkill_to_the_process_group_leaves_nothing
# SIGKILL to the tool alone can't be caught; to its process group, as
# supervisors and `timeout -s KILL` send it, it ends the whole job.
(
  cd "$root" && STUB_MARK="$case_dir/started" STUB_DO=$slow_client \
    exec setsid "$tool" -path "$root/1.sql" >"$case_dir/out"
) &
job=$!
check "client started" within "[ -s '$case_dir/started' ]" 10
kill -KILL -- "-$job"
check "nothing of the job left within 3 s" within no_job_left 3
wait "$job"
check "killed" same "$?" 137
end

begin a_pid_namespace_without_its_own_proc_stops_the_whole_job
# /proc counts the tool's children in the parent namespace here.
if ! unshare --pid --fork true 2>/dev/null; then
  echo "  skipped: no PID namespaces here"
else
  (
    cd "$root" && STUB_MARK="$case_dir/started" \
      STUB_DO=$slow_client exec unshare --pid --fork \
      "$tool" -path "$root/1.sql" >"$case_dir/out"
  ) &
  unshare_pid=$!
  check "client started" within "[ -s '$case_dir/started' ]" 10
  kill -TERM "$(pgrep -P "$unshare_pid")"
  check "nothing of the job left within 3 s" within no_job_left 3
  wait "$unshare_pid"
  check "status 143" same "$?" 143
  check "reported, with nothing missed" same "$(tail -n 1 "$case_dir/out")" "signal: terminated"
fi
end

begin without_a_list_of_children_the_shell_is_stopped_and_the_report_says_so
# An empty /proc: the tool can't list its children, so only the shell gets
# the stop; the client, orphaned, goes on.
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "  skipped: no mount namespaces here"
else
  # shellcheck disable=SC2016 # expanded by the inner shell
  (
    cd "$root" && STUB_MARK="$case_dir/started" STUB_DO=$slow_client \
      exec unshare --mount --propagation private sh -c \
      'mount -t tmpfs none /proc && exec "$0" "$@"' \
      "$tool" -path "$root/1.sql" >"$case_dir/out"
  ) &
  tool_pid=$!
  check "client started" within "[ -s '$case_dir/started' ]" 10
  kill -TERM "$tool_pid"
  check "the tool ends after the grace period" within "! kill -0 $tool_pid 2>/dev/null" 6
  wait "$tool_pid"
  check "status 143" same "$?" 143
  check "the report says what may be missed, twice" same \
    "$(grep -c "^the stop may not have reached every process of the job: the tool's children could not be listed\$" "$case_dir/out")" 2
fi
end

begin a_stopped_job_gets_sigterm_and_sigcont
# The job (not the tool) is stopped with SIGSTOP; the client must still
# meet SIGTERM, not only the SIGKILL after the grace period.
(
  cd "$root" && STUB_MARK="$case_dir/started" \
    STUB_DO="trap 'echo term >>\"$case_dir/client\"; exit 0' TERM; echo started >>\"\$STUB_MARK\"; sleep 30 & wait" \
    exec "$tool" -path "$root/1.sql" >"$case_dir/out"
) &
tool_pid=$!
check "client started" within "[ -s '$case_dir/started' ]" 10
job_but_tool() {
  grep -lsz -- "^STUB_MARK=$case_dir/started\$" /proc/[0-9]*/environ |
    cut -d/ -f3 | grep -vx "$tool_pid"
}
# shellcheck disable=SC2046 # one pid a word
kill -STOP $(job_but_tool)
job_stopped() {
  local pid
  for pid in $(job_but_tool); do
    [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = T ] || return 1
  done
}
check "shell, client and sleep stopped" within job_stopped 5
kill -TERM "$tool_pid"
check "nothing of the job left within 6 s" within no_job_left 6
wait "$tool_pid"
check "status 143" same "$?" 143
check "the client met SIGTERM" contains "$case_dir/client" term
end

begin a_process_orphaned_during_a_stop_gets_sigterm
# The client shrugs off SIGTERM; once the stop has begun, a process of its
# background job is orphaned (its parent, the client's child, ends), which
# sends the tool no SIGCHLD. It must meet SIGTERM, not only the SIGKILL
# after the grace period.
cat >"$case_dir/y.sh" <<Y
trap 'echo term >>"$case_dir/y"; exit 0' TERM
echo up >"$case_dir/y"
sleep 30 & wait
Y
# The orphan is left once its trap is set.
cat >"$case_dir/x.sh" <<X
until [ -e "$case_dir/go" ]; do sleep 0.05; done
sh "$case_dir/y.sh" &
until [ -e "$case_dir/y" ]; do sleep 0.05; done
X
(
  cd "$root" && STUB_MARK="$case_dir/started" \
    STUB_DO="trap : TERM; echo \$\$ >\"$case_dir/client.pid\"; sh \"$case_dir/x.sh\" & echo started >>\"\$STUB_MARK\"; sleep 30" \
    exec "$tool" -path "$root/1.sql" >"$case_dir/out"
) &
tool_pid=$!
check "client started" within "[ -s '$case_dir/started' ]" 10
kill -TERM "$tool_pid"
# The shell is gone and the client is the tool's own: the stop has begun.
client_adopted() {
  [ "$(awk '/^PPid:/ { print $2 }' "/proc/$(cat "$case_dir/client.pid")/status" 2>/dev/null)" = "$tool_pid" ]
}
check "client adopted" within client_adopted 3
touch "$case_dir/go"
check "nothing of the job left within 6 s" within no_job_left 6
wait "$tool_pid"
check "status 143" same "$?" 143
check "the orphan met SIGTERM" contains "$case_dir/y" term
end

begin a_recycled_pid_is_neither_the_shell_nor_skipped
# In a PID namespace of its own, where the next pid can be chosen
# (ns_last_pid): once the shell is reaped, a new process of the job gets its
# pid. Its status is not the shell's, and during a stop it is not taken
# for a process that already had SIGTERM.
if ! unshare --pid --fork --mount-proc sh -c \
  'echo 100 >/proc/sys/kernel/ns_last_pid' 2>/dev/null; then
  echo "  skipped: no PID namespace whose next pid can be set"
else
  # Waits until the shell ($1) is reaped, then starts `sh $2` with the
  # shell's pid and orphans it, so that it comes to the tool, once it has
  # written the file $3; holds the output until that pid is reaped again.
  cat >"$case_dir/recycle.sh" <<'RECYCLE'
while [ -e "/proc/$1" ]; do :; done
sh -c 'echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; sh "$2" &
  while [ ! -e "$3" ]; do :; done' sh "$1" "$2" "$3"
while [ -e "/proc/$1" ]; do :; done
RECYCLE
  # Not in a stop: the shell fails with status 3, the process that gets its
  # pid ends with status 0 once orphaned, and is reaped while the tool still
  # waits for output (the recycler holds it until then).
  cat >"$case_dir/zero.sh" <<ZERO
echo \$\$ >"$case_dir/zero.pid"
while [ -e "/proc/\$PPID" ]; do :; done
ZERO
  (
    cd "$root" && STUB_MARK="$case_dir/started" STUB_EXIT=3 \
      STUB_DO="sh \"$case_dir/recycle.sh\" \$PPID \"$case_dir/zero.sh\" \"$case_dir/zero.pid\" & echo \$PPID >\"$case_dir/shell.pid\"" \
      exec unshare --pid --fork --mount-proc \
      "$tool" -path "$root/1.sql" >"$case_dir/status.out"
  ) &
  check "the tool ends" within "! kill -0 $! 2>/dev/null" 10
  check "the pid was recycled" same "$(cat "$case_dir/zero.pid")" "$(cat "$case_dir/shell.pid")"
  check "the shell's status is reported" same "$(tail -n 1 "$case_dir/status.out")" "exit status 3"

  # In a stop: the shell gets SIGTERM and is reaped; the process that gets
  # its pid must meet SIGTERM too, while the client, which shrugs it off,
  # keeps the stop going until the grace period ends.
  cat >"$case_dir/term.sh" <<TERM
trap 'echo term >>"$case_dir/term"; exit 0' TERM
echo \$\$ >"$case_dir/term.pid"
sleep 30 & wait
TERM
  (
    cd "$root" && STUB_MARK="$case_dir/started" \
      STUB_DO="trap : TERM; echo \$PPID >\"$case_dir/shell.pid\"; sh \"$case_dir/recycle.sh\" \$PPID \"$case_dir/term.sh\" \"$case_dir/term.pid\" & echo started >>\"\$STUB_MARK\"; sleep 30" \
      exec unshare --pid --fork --mount-proc \
      "$tool" -path "$root/1.sql" >"$case_dir/stop.out"
  ) &
  unshare_pid=$!
  check "client started" within "[ -s '$case_dir/started' ]" 10
  kill -TERM "$(pgrep -P "$unshare_pid")"
  check "nothing of the job left within 6 s" within no_job_left 6
  wait "$unshare_pid"
  check "status 143" same "$?" 143
  check "the pid was recycled in the stop" same "$(cat "$case_dir/term.pid")" "$(cat "$case_dir/shell.pid")"
  check "the process with the recycled pid met SIGTERM" contains "$case_dir/term" term
fi
end

# The seccomp filters below refuse one call when its first argument is
# this number.
PR_SET_DUMPABLE=4 PR_SET_CHILD_SUBREAPER=36 SIGUSR1=10

begin where_the_tool_cant_be_a_subreaper_the_report_says_so
# The shell gets the stop; the client, orphaned, goes elsewhere.
(
  cd "$root" && STUB_MARK="$case_dir/started" STUB_DO=$slow_client \
    exec "$refuse_syscall" prctl "$PR_SET_CHILD_SUBREAPER" \
    "$tool" -path "$root/1.sql" >"$case_dir/out"
) &
tool_pid=$!
check "client started" within "[ -s '$case_dir/started' ]" 10
kill -TERM "$tool_pid"
check "the tool ends" within "! kill -0 $tool_pid 2>/dev/null" 6
wait "$tool_pid"
check "status 143" same "$?" 143
check "the report says what may be missed, twice" same \
  "$(grep -c "^the stop may not have reached every process of the job: the tool is not a child subreaper\$" "$case_dir/out")" 2
end

begin a_stop_signal_the_tool_cant_catch_starts_nothing
(
  cd "$root" && STUB_MARK="$case_dir/started" STUB_DO=$short_client \
    exec "$refuse_syscall" rt_sigaction "$SIGUSR1" \
    "$tool" -path "$root/1.sql" >"$case_dir/out"
)
check "status 0" same "$?" 0
check "the reason, twice" same "$(grep -c '^Operation not permitted$' "$case_dir/out")" 2
check "no client started" not test -e "$case_dir/started"
end

begin where_the_tool_cant_be_made_undumpable_it_writes_no_core
if ! ulimit -S -c "$(ulimit -H -c)" || [ "$(ulimit -c)" = 0 ]; then
  echo "  skipped: cores are off here"
else
  (
    cd "$root" && STUB_MARK="$case_dir/started" STUB_DO=$short_client \
      exec "$refuse_syscall" prctl "$PR_SET_DUMPABLE" \
      "$tool" -path "$root/1.sql" >"$case_dir/out"
  ) &
  tool_pid=$!
  check "client started" within "[ -s '$case_dir/started' ]" 10
  check "the tool's core size limit is 0" same \
    "$(awk '/^Max core file size/ { print $5 }' "/proc/$tool_pid/limits")" 0
  wait "$tool_pid"
  check "status 0" same "$?" 0
fi
end

begin progress_stops_reading_a_reaped_shells_pid
# At a terminal: the shell is killed and reaped while a process of the job
# holds the output; a new process gets the shell's pid (as in the case
# above), with the script open as its standard input, half of it read. The
# progress line must not show that process's position as the import's.
if ! unshare --pid --fork --mount-proc sh -c \
  'echo 100 >/proc/sys/kernel/ns_last_pid' 2>/dev/null; then
  echo "  skipped: no PID namespace whose next pid can be set"
else
  head -c $((24 << 20)) /dev/zero | tr '\0' ' ' >"$root/large.sql"
  cat >"$case_dir/half.sh" <<HALF
exec <"$root/large.sql" >/dev/null 2>&1
dd bs=1M count=12 of=/dev/null 2>/dev/null
echo \$\$ >"$case_dir/half.pid"
sleep 30
HALF
  # Waits until the shell ($1) is reaped, starts half.sh with its pid and
  # orphans it, then holds the output for three seconds more.
  cat >"$case_dir/recycle.sh" <<RECYCLE
while [ -e "/proc/\$1" ]; do :; done
sh -c 'echo \$((\$1 - 1)) >/proc/sys/kernel/ns_last_pid; sh "$case_dir/half.sh" &
  while [ ! -e "$case_dir/half.pid" ]; do :; done' sh "\$1"
sleep 3
RECYCLE
  cat >"$case_dir/pane.sh" <<PANE
cd "$root"
STUB_MARK="$case_dir/started" STUB_KILL_SHELL=TERM \
  STUB_DO="sh '$case_dir/recycle.sh' \\\$PPID & echo \\\$PPID >'$case_dir/shell.pid'" \
  unshare --pid --fork --mount-proc "$tool" -path "$root/large.sql" \
  >"$case_dir/out"
echo finished >"$case_dir/finished"
exec sleep 600
PANE
  tmux -L "$socket" -f /dev/null new-session -d -s progress -x 200 -y 10 \
    "bash --norc --noprofile $case_dir/pane.sh"
  tmux -L "$socket" pipe-pane -o -t progress "cat >>$case_dir/raw"
  check "the tool ends" within "[ -e '$case_dir/finished' ]" 15
  check "the pid was recycled" same "$(cat "$case_dir/half.pid")" "$(cat "$case_dir/shell.pid")"
  check "the shell's end is reported" same "$(tail -n 1 "$case_dir/out")" "signal: terminated"
  check "no progress line from the new process" not_contains "$case_dir/raw" "sqlimport: "
  tmux -L "$socket" kill-session -t progress
fi
end

summary
