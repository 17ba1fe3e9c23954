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
  mark=$case_dir/started
  echo 'select 1;' >"$case_dir/1.sql"
  cd "$case_dir" || return 1
}

teardown() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  # Whatever a failed case left running goes with it.
  job_pids | xargs -r kill -KILL 2>/dev/null || true
  end_case
}

# Processes of the job: the tool, the shell, the stand-in and anything they
# started all carry the case's STUB_MARK in their environment.
job_pids() {
  grep -lsz -- "^STUB_MARK=$mark\$" /proc/[0-9]*/environ | cut -d/ -f3
}
job_left() { [ -n "$(job_pids)" ]; }
no_job_left() { ! job_left; }
started() { [ -s "$mark" ]; }
tool_ended() { ! kill -0 "$bg_pid" 2>/dev/null; }

# Every process of the job is stopped (state T): tool, shell, client, sleep.
all_stopped() {
  local pid states=""
  for pid in $(job_pids); do
    states+=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)
  done
  [ "${#states}" -ge 4 ] && [ -z "${states//T/}" ]
}

# The stand-in, like the real client, shrugs off SIGINT, says that it
# started, and works for a long time.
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
  assert_equal "$(tail -n 6 out)" "rows so far

signal: terminated
rows so far

signal: terminated"
}

@test "ctrl-c at a terminal stops the job and the callers loop" {
  cat >loop.sh <<LOOP
for round in 1 2; do
  STUB_MARK="$mark" STUB_DO="$slow_client" "$tool" -path "$case_dir/1.sql"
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
}

@test "a job that outlives sigterm is killed" {
  # The stand-in notes the SIGTERM it gets and goes on; only SIGKILL ends
  # it: after the grace period, or at once on a second stop signal. "At
  # once" is judged against the grace period as measured in this same run,
  # both timed from the moment the stand-in got the SIGTERM.
  local stubborn="trap 'echo term >>\"\$STUB_MARK\"' TERM; trap '' INT
    echo started >>\"\$STUB_MARK\"; while :; do sleep 1 & wait \$!; done"
  local second took_grace took_second since
  for second in none INT; do
    rm -f "$mark"
    STUB_MARK=$mark STUB_DO=$stubborn clean_bg "$tool" -path "$case_dir/1.sql" >out
    wait_for 30 started
    kill -TERM "$bg_pid"
    wait_for 30 holds "$mark" term
    since=$(now_ms)
    if [ "$second" != none ]; then kill -s "$second" "$bg_pid"; fi
    wait_for 60 no_job_left
    if [ "$second" = none ]; then
      took_grace=$(($(now_ms) - since))
    else
      took_second=$(($(now_ms) - since))
    fi
    wait_bg
    assert_equal "$status" 143  # the first signal
  done
  echo "after the grace period: $took_grace ms; on a second signal: $took_second ms"
  [ "$took_second" -lt $((took_grace / 2)) ]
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
  # nohup's hangup, and a background job's interrupt, sent to the whole group.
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
