#!/usr/bin/env bats
# Faults around the tool: no descriptors left, a client or shell ended by a
# signal, a client that leaves a process behind, an output nobody reads.
# The recording stand-in `mysql` (standin/mysql) first on PATH does what
# each case needs.
# shellcheck disable=SC2154 # case_dir, tool: see harness.bash

setup() {
  load harness
  start_case
  with_standin
  # shellcheck source=/dev/null
  source "$BATS_TEST_DIRNAME/echo_line.sh"
  cd "$case_dir" || return 1
  # Values are lowered, so the script goes by a relative, lower-case name.
  printf 'SELECT 1;\n' >1.sql
  ulimit -S -c 0 # no core dumps but the one asked for
  args=(-path 1.sql)
  record=$case_dir/record
}

teardown() { end_case; }

# import_with VAR=VALUE...: runs the tool with the stand-in set up by the
# STUB_* assignments given; sets $out and $status.
import_with() {
  rm -rf "$record"
  status=0
  out=$(STUB_RECORD=$record clean env "$@" "$tool" "${args[@]}") || status=$?
}

# expect_failure CAPTURED ERROR: the tool printed the failure report, each
# captured output followed by a newline of its own, and ended with 0.
expect_failure() {
  local echo_line
  echo_line=$(expected_echo_line 3 3306 localhost root test 1.sql)
  assert_equal "$status" 0
  assert_equal "$out" "$(printf '%s\n%s\n%s\n%s\n%s' "$echo_line" "$1" "$2" "$1" "$2")"
}

@test "no descriptor left for the pipe" {
  # The loader gets one descriptor to spare, the tool not the three it
  # needs: the system's message, status 0, and no client.
  status=0
  out=$(close_strays && ulimit -n 4 && STUB_RECORD=$record "$tool" "${args[@]}") ||
    status=$?
  expect_failure "" "Too many open files"
  [ ! -e "$record" ]
}

@test "client ended by a signal" {
  # The shell says so and exits with 128+N. Ended from outside, by anything
  # but its own cancel's SIGINT, the client may have left a statement
  # running on the server, and the report says so.
  local case signal code message
  for case in KILL:137:Killed TERM:143:Terminated SEGV:139:'Segmentation fault' INT:130:; do
    IFS=: read -r signal code message <<<"$case"
    import_with STUB_KILL="$signal"
    if [ "$signal" = INT ]; then
      expect_failure "$message" "exit status $code"
    else
      expect_failure "$message"$'\n' "exit status $code$may_still_complete"
    fi
  done
}

may_still_complete=$'\na statement the client had sent may still complete on the server'

@test "shell ended by a signal" {
  local case signal description
  for case in KILL:killed TERM:terminated; do
    IFS=: read -r signal description <<<"$case"
    import_with STUB_KILL_SHELL="$signal"
    expect_failure "" "signal: $description$may_still_complete"
  done
}

@test "shell ended by a signal with a core dump" {
  local pattern
  pattern=$(cat /proc/sys/kernel/core_pattern)
  if [[ $pattern == \|* || -z $pattern ]]; then
    skip "core_pattern hands cores to '$pattern'"
  fi
  [ "$(ulimit -H -c)" != 0 ] || skip "the hard core size limit is 0"
  ulimit -S -c unlimited
  # A sanitizer build turns core dumps off for itself and its children
  # unless told otherwise.
  import_with ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}disable_coredump=0" \
    STUB_KILL_SHELL=SEGV
  expect_failure "" "signal: segmentation fault (core dumped)$may_still_complete"
}

@test "a process left behind holding the output does not hold the tool" {
  # What it writes after the shell has ended is not waited for.
  import_with STUB_DO='{ sleep 3; echo late; } & echo early' STUB_EXIT=3
  expect_failure $'early\n' "exit status 3"
}

@test "nobody reading the output changes neither the import nor the status" {
  # Standard output closed, and a pipe whose reader is gone before the tool
  # starts, so that every write it makes fails with EPIPE.
  local both gone stub where
  mkfifo fifo
  exec {both}<>fifo # a reader, so that the next open returns
  exec {gone}>fifo
  exec {both}<&-
  run -1 bash -c "trap '' PIPE && printf x >&$gone" # no reader left
  import_with
  cp "$record/args" expected-args
  for stub in STUB_EXIT=0 "STUB_OUTPUT=oops STUB_EXIT=1"; do
    for where in closed gone; do
      rm -rf "$record"
      status=0
      # shellcheck disable=SC2086 # $stub is one or two assignments
      if [ "$where" = closed ]; then
        STUB_RECORD=$record clean env $stub "$tool" "${args[@]}" >&- || status=$?
      else
        STUB_RECORD=$record clean env $stub "$tool" "${args[@]}" >&"$gone" || status=$?
      fi
      assert_equal "$where, $stub: $status" "$where, $stub: 0"
      cmp "$record/args" expected-args
      cmp "$record/stdin" 1.sql
    done
  done
  exec {gone}>&-
}
