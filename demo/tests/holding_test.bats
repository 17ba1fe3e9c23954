#!/usr/bin/env bats
# What could hold the tool once its client has ended, or end it before its
# report: a stop that lands just before a write of the report, a process the
# script leaves in the background holding the output, too little memory for
# the output. Each case runs the tool with the recording stand-in client
# first on PATH.
# shellcheck disable=SC2154 # case_dir, tool, bg_pid, status: see harness.bash

setup() {
  load harness
  start_case
  with_standin
  echo 'select 1;' >"$case_dir/1.sql"
  cd "$case_dir" || return 1
}

teardown() {
  # Whatever a failed case left running goes with it.
  if [ -n "${bg_pid:-}" ]; then kill -KILL "$bg_pid" 2>/dev/null || true; fi
  pkill -KILL -f "$case_dir/" 2>/dev/null || true
  end_case
}

@test "a stop just before a write of the report does not hold the tool" {
  # The report (1 MiB and more) goes to a pipe that is never read; the shim
  # sends SIGTERM from inside the report's first write, before the write
  # itself starts. The report then gets its grace period of two seconds.
  if ! ldd "$tool" >/dev/null 2>&1; then
    skip "a static binary takes no preloaded shim"
  fi
  local reader
  mkfifo fifo
  exec {reader}<>fifo
  STUB_FLOOD_MIB=1 STUB_EXIT=1 SQLIMPORT_STOP_AT_WRITE=2 \
    LD_PRELOAD=$STOP_BEFORE_WRITE \
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
    clean_bg "$tool" -path "$case_dir/1.sql" >fifo
  wait_for 30 tool_ended
  wait_bg
  assert_equal "$status" 143
  exec {reader}>&-
}

@test "a background process holding the output does not hold the tool" {
  # The client leaves a process behind that holds the output: one that
  # sleeps (the client's `system sleep 30 &`), and one that never stops
  # writing, whose data must not keep the tool waiting either. Each gets
  # SIGPIPE at its next write once the tool has gone.
  local holder since
  for holder in 'sleep 30' 'yes holding'; do
    since=$(now_ms)
    STUB_MARK=$mark STUB_DO="$holder & echo before" STUB_EXIT=1 \
      clean_bg "$tool" -path "$case_dir/1.sql" >out
    wait_for 20 tool_ended
    wait_bg
    echo "$holder: the tool took $(($(now_ms) - since)) ms"
    assert_equal "$status" 0
    assert_equal "$(tail -n 1 out)" "exit status 1"
    holds out before
    if [ "$holder" = 'sleep 30' ]; then
      assert_equal "$(sed -n 2,4p out)" $'before\n\nexit status 1'
      job_left # still sleeping: the tool did not wait for it
      job_pids | xargs -r kill -KILL
    else
      wait_for 20 no_job_left # SIGPIPE
    fi
  done
}

@test "output the tool had not read when the shell exited is kept" {
  # The tool is held up (stopped) while the client writes 60 KiB, leaves a
  # process behind holding the output and exits; all of it is in the pipe
  # when the tool goes on, and all of it is in the report.
  # shellcheck disable=SC2016 # expanded by the stand-in
  STUB_MARK=$mark STUB_DO='echo $PPID >shell.pid; echo started >>"$STUB_MARK"
    while [ ! -e go ]; do sleep 0.05; done
    head -c 61440 /dev/zero | tr "\0" y; echo; sleep 30 &' STUB_EXIT=1 \
    clean_bg "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 holds mark started
  kill -STOP "$bg_pid"
  touch go
  # Reaped by the job's watcher, which the stop of the tool does not hold.
  shell_ended() { ! kill -0 "$(cat shell.pid)" 2>/dev/null; }
  wait_for 30 shell_ended
  kill -CONT "$bg_pid"
  wait_for 20 tool_ended
  wait_bg
  assert_equal "$status" 0
  assert_equal "$(sed -n 2p out)" "$(head -c 61440 /dev/zero | tr '\0' y)"
  assert_equal "$(tail -n 1 out)" "exit status 1"
  job_pids | xargs -r kill -KILL
}

@test "too little memory for the output keeps less and says so" {
  # A sanitizer build maps terabytes of shadow memory and can't start under
  # any address-space limit at all.
  if grep -qa __asan_init "$tool"; then
    skip "AddressSanitizer can't run under ulimit -v"
  fi
  # The limit leaves the tool at most 4 MiB above what it maps when the
  # client starts, and never more than 10,000 KiB in all: less than the
  # 8 MiB the output would be kept in.
  local base limit total copy line left kept
  # shellcheck disable=SC2016 # expanded by the stand-in
  STUB_EXIT=1 STUB_DO='grep VmSize /proc/$(awk "/^PPid:/ { print \$2 }" /proc/$PPID/status)/status' \
    clean "$tool" -path "$case_dir/1.sql" >base
  base=$(awk '/^VmSize:/ { print $2; exit }' base)
  limit=$((base + 4096 < 10000 ? base + 4096 : 10000))
  status=0
  (ulimit -v "$limit" && STUB_FLOOD_MIB=20 STUB_EXIT=1 clean "$tool" \
    -path "$case_dir/1.sql") >out || status=$?
  echo "the tool mapped $base KiB at the start; limit $limit KiB"
  assert_equal "$status" 0
  # The flood: FLOOD-HEAD, 20 MiB of x and a newline, FLOOD-TAIL.
  total=$(((20 << 20) + 23))
  # The report twice, each the captured output, an empty line and the error.
  assert_equal "$(grep -c '^exit status 1$' out)" 2
  copy=$((($(wc -c <out) - $(head -n 1 out | wc -c) - 2 * 15) / 2))
  line=$(grep -a -m 1 'bytes of output left out\]$' out)
  left=$(sed -E 's/^\[sqlimport: ([0-9]+) bytes.*/\1/' <<<"$line")
  # The head ends inside the x's, so a newline comes before the line.
  kept=$((copy - ${#line} - 2))
  echo "kept $kept bytes, left out $left"
  assert_equal "$((kept + left))" "$total"
  [ "$kept" -lt $((8 << 20)) ]
  assert_equal "$(sed -n 2p out)" FLOOD-HEAD
  assert_equal "$(grep -a -m 1 -B 2 '^exit status 1$' out | head -n 1)" FLOOD-TAIL
}

@test "a flood after the shell has ended keeps the clients last words" {
  # The client writes 9 MiB (more than the report keeps whole), then its
  # error, and exits; a process it left behind floods the output once the
  # shell is gone. The error stays in the report's tail; the flood is only
  # counted.
  # shellcheck disable=SC2016 # expanded by the stand-in
  STUB_MARK=$mark STUB_FLOOD_MIB=9 STUB_EXIT=1 \
    STUB_DO='(while kill -0 $PPID 2>/dev/null; do sleep 0.01; done; exec yes flood) &
      echo "ERROR 1064 (42000) at line 1: the last words"' \
    clean_bg "$tool" -path "$case_dir/1.sql" >out
  wait_for 30 tool_ended
  wait_bg
  assert_equal "$status" 0
  assert_equal "$(grep -c '^ERROR 1064 (42000) at line 1: the last words$' out)" 2
  assert_equal "$(grep -c 'bytes of output left out\]$' out)" 2
  assert_equal "$(tail -n 1 out)" "exit status 1"
}
