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

tool_ended() { ! kill -0 "$bg_pid" 2>/dev/null; }

@test "a stop just before a write of the report does not hold the tool" {
  # The report (1 MiB and more) goes to a pipe that is never read; the shim
  # sends SIGTERM from inside the report's first write, before the write
  # itself starts. The report then gets its grace period of two seconds.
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
