#!/usr/bin/env bash
# What could hold the tool once its client has ended, or end it before its
# report: a stop that lands just before a write of the report, a process the
# script leaves in the background holding the output, too little memory for
# the output. Each case runs the tool with the recording stand-in client
# first on PATH.
#
# usage: holding_test.sh SQLIMPORT STOP_BEFORE_WRITE_SHIM
# shellcheck disable=SC2154 # $case_dir comes from begin (harness.sh)
set -u

here=$(dirname "$(realpath "$0")")
# shellcheck source=/dev/null
source "$here/harness.sh"
tool=$(realpath "$1")
shim=$(realpath "$2")
# Lower case only: the tool lowers every value, paths included.
root=/tmp/sqlimport-holding.$$.$RANDOM
mkdir -m 700 "$root" || exit 1
cleanup() {
  pkill -KILL -f "$root/" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/bin"
ln -s "$here/standin/mysql" "$root/bin/mysql"
echo 'select 1;' >"$root/1.sql"
export PATH="$root/bin:$PATH"
close_strays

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
gone() { ! kill -0 "$1" 2>/dev/null; }

begin a_stop_just_before_a_write_of_the_report_does_not_hold_the_tool
# The report (1 MiB and more) goes to a pipe that is never read; the shim
# sends SIGTERM inside the report's first write, before the write starts.
mkfifo "$case_dir/fifo"
exec 7<>"$case_dir/fifo"
(
  cd "$root" && STUB_FLOOD_MIB=1 STUB_EXIT=1 SQLIMPORT_STOP_AT_WRITE=2 \
    LD_PRELOAD=$shim ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
    exec "$tool" -path "$root/1.sql" >"$case_dir/fifo"
) &
tool_pid=$!
# The grace period for the report is two seconds.
check "the tool gives up on the reader and ends" within "gone $tool_pid" 10
kill -KILL "$tool_pid" 2>/dev/null
wait "$tool_pid"
check "by SIGTERM" same "$?" 143
exec 7>&-
end

summary
