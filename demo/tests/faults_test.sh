#!/usr/bin/env bash
# Faults around the tool: no descriptors left, a client or shell ended by a
# signal, a client that leaves a process behind, an output nobody reads.
# The recording stand-in `mysql` (standin/mysql) first on PATH does what
# each case needs.
set -uo pipefail

tool=$(realpath "${1:-}")
if [ ! -x "$tool" ]; then
  echo "usage: $0 SQLIMPORT_BINARY"
  exit 2
fi
# Only what a case gives the tool: descriptors this script inherited would
# move the option file off 3.
for fd in /proc/"$$"/fd/*; do
  fd=${fd##*/}
  [ "$fd" -gt 2 ] && [ "$fd" != 255 ] && eval "exec $fd>&-" 2>/dev/null
done
here=$(dirname "$(realpath "$0")")
# shellcheck source=/dev/null
source "$here/echo_line.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/run"
cd "$tmp/run" || exit 1
# Values are lowered, so the script goes by a relative, lower-case name.
printf 'SELECT 1;\n' >1.sql
export PATH="$here/standin:$PATH"
ulimit -S -c 0  # no core dumps but the one asked for below
failures=0
record=$tmp/record

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The default password: the option file is on descriptor 3.
args=(-path 1.sql)
command=$(expected_echo_line 3 3306 localhost root test 1.sql)

# run VAR=VALUE...: runs the tool with the stand-in set up by the STUB_*
# assignments given; sets $out and $status.
run() {
  rm -rf "$record"
  out=$(env STUB_RECORD="$record" "$@" "$tool" "${args[@]}")
  status=$?
}

# expect_failure NAME CAPTURED ERROR: the tool printed the failure report,
# each captured output followed by a newline of its own.
expect_failure() {
  local expected
  expected=$(printf '%s\n%s\n%s\n%s\n%s' "$command" "$2" "$3" "$2" "$3")
  [ "$status" -eq 0 ] || fail "$1: exit status $status"
  [ "$out" = "$expected" ] || fail "$1: printed [$out], expected [$expected]"
}

# No descriptor left for the pipe: the system's message, status 0.
# Whatever else the caller left open is closed first, so that the loader has
# one descriptor to spare and the tool not the three it needs.
rm -rf "$record"
out=$(
  for fd in /proc/self/fd/*; do
    fd=${fd##*/}
    if [ "$fd" -gt 2 ]; then exec {fd}>&-; fi
  done
  ulimit -n 4 && STUB_RECORD=$record "$tool" "${args[@]}"
)
status=$?
expect_failure "ulimit -n" "" "Too many open files"
[ ! -e "$record" ] || fail "ulimit -n: the client ran"

# The client ended by a signal: the shell says so and exits with 128+N.
for case in KILL:137:Killed TERM:143:Terminated SEGV:139:'Segmentation fault'; do
  IFS=: read -r signal code message <<<"$case"
  run STUB_KILL="$signal"
  expect_failure "client SIG$signal" "$message"$'\n' "exit status $code"
done

# The shell itself ended by a signal: the signal, and a core dump when one
# is made.
for case in KILL:killed TERM:terminated; do
  IFS=: read -r signal description <<<"$case"
  run STUB_KILL_SHELL="$signal"
  expect_failure "shell SIG$signal" "" "signal: $description"
done
pattern=$(cat /proc/sys/kernel/core_pattern)
if [[ $pattern == \|* || -z $pattern ]]; then
  echo "SKIP: shell core dump: core_pattern hands cores to '$pattern'"
elif [ "$(ulimit -H -c)" = 0 ]; then
  echo "SKIP: shell core dump: the hard core size limit is 0"
else
  # A sanitizer build turns core dumps off for itself and its children
  # unless told otherwise.
  out=$(ulimit -S -c unlimited &&
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}disable_coredump=0 \
      STUB_KILL_SHELL=SEGV "$tool" "${args[@]}")
  status=$?
  expect_failure "shell core dump" "" "signal: segmentation fault (core dumped)"
fi

# A process left behind holding the output: read until it closes it.
run STUB_DO='{ sleep 1; echo late; } & echo early' STUB_EXIT=3
expect_failure "background writer" $'early\nlate\n' "exit status 3"

# Nobody reading the output changes neither the import nor the status: with
# standard output closed, and on a pipe whose reader is gone before the tool
# starts, so that every write it makes fails with EPIPE.
mkfifo "$tmp/fifo"
exec {both}<>"$tmp/fifo"     # a reader, so that the next open returns
exec {gone}>"$tmp/fifo"
exec {both}<&-
if (trap '' PIPE && printf x >&"$gone") 2>/dev/null; then
  fail "the pipe still has a reader; the EPIPE cases prove nothing"
fi
run
cp "$record/args" "$tmp/expected-args"
for stub in STUB_EXIT=0 "STUB_OUTPUT=oops STUB_EXIT=1"; do
  for where in closed gone; do
    rm -rf "$record"
    # shellcheck disable=SC2086  # $stub is one or two assignments
    if [ "$where" = closed ]; then
      env STUB_RECORD="$record" $stub "$tool" "${args[@]}" >&-
    else
      env STUB_RECORD="$record" $stub "$tool" "${args[@]}" >&"$gone"
    fi
    status=$?
    [ "$status" -eq 0 ] || fail "$where output ($stub): exit status $status"
    cmp -s "$record/args" "$tmp/expected-args" ||
      fail "$where output ($stub): client arguments differ"
    cmp -s "$record/stdin" 1.sql ||
      fail "$where output ($stub): client got another script"
  done
done
exec {gone}>&-

if [ "$failures" -gt 0 ]; then
  echo "$failures fault case(s) failed"
  exit 1
fi
echo "all fault cases passed"
