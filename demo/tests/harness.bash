# shellcheck shell=bash
# What every black-box test file shares. Each file loads it with
# `load harness` and calls start_case in its setup and end_case in its
# teardown. CTest runs every case as a test of its own (add_bats in
# CMakeLists.txt), with the binary in $SQLIMPORT.
#
#   start_case        a scratch folder for the case alone, $case_dir, and
#                     the binary under test, $tool
#   need_server       skips the case, with the reason, when no MariaDB
#                     server was started for the tests (fails it under CI)
#   with_standin      puts the recording stand-in client first on PATH
#   end_case          a failed case shows the text files in it, and what the
#                     file's show_more prints, if it has one; the folder goes
#                     either way
#   close_strays      closes the descriptors this shell inherited, in a
#                     subshell the case makes to start the tool
#   clean CMD...      runs CMD (a program or a function) without them
#   clean_bg CMD...   the same in the background; its pid in $bg_pid (a
#                     function there should end by exec'ing a program, so
#                     that the pid is the program's)
#   wait_bg           waits for that command; its exit status in $status
#   wait_for S CMD... waits up to S seconds for CMD to succeed
#   now_ms            a clock reading, for comparing two durations
#   grouped N         N with its thousands grouped as the tool's reports
#                     show them (41,943,040)
#   holds/lacks FILE TEXT   FILE holds TEXT, or does not
#   job_pids          the processes that carry STUB_MARK=$mark in their
#                     environment: a job started with it (tool, shell,
#                     client and all they start); job_left, no_job_left
#   tool_ended        the command started with clean_bg has ended

# The variables set here are the test files'.
# shellcheck disable=SC2034

bats_require_minimum_version 1.5.0
bats_load_library bats-support
bats_load_library bats-assert

# The folder is lower case: the tool lowers every value, paths included.
start_case() {
  case_dir=/tmp/sqlimport-test.$$.$BATS_TEST_NUMBER.$RANDOM
  mkdir -m 700 "$case_dir"
  mark=$case_dir/mark
  tool=$(realpath "${SQLIMPORT:?the binary under test}")
}

# The throwaway server scripts/test.sh starts, by SANDBOX_PORT and
# SANDBOX_CNF.
need_server() {
  if [ -z "${SANDBOX_PORT:-}" ] || [ -z "${SANDBOX_CNF:-}" ]; then
    local reason=${SANDBOX_SKIP_REASON:-"no MariaDB server: SANDBOX_PORT and SANDBOX_CNF are unset (bash scripts/test.sh starts one and sets them)"}
    [ "${CI:-}" != true ] || fail "$reason"
    skip "$reason"
  fi
}

# The recording stand-in client (standin/mysql) first on PATH.
with_standin() { export PATH="$BATS_TEST_DIRNAME/standin:$PATH"; }

end_case() {
  if [ -z "${BATS_TEST_COMPLETED:-}" ]; then
    echo "the case's files:"
    find "$case_dir" -type f -print0 2>/dev/null | sort -z |
      while IFS= read -r -d '' f; do
        echo "--- $f"
        if [ -s "$f" ] && ! LC_ALL=C grep -Iq . "$f"; then continue; fi
        head -c 3000 "$f" | cat -A | head -n 30
      done
    if declare -F show_more >/dev/null; then show_more; fi
  fi
  rm -rf "$case_dir"
}

# Bats keeps descriptors of its own open and CTest passes its log on 3; a
# case gives the tool only the standard three and what it opens itself.
close_strays() {
  local fd
  for fd in /proc/"$BASHPID"/fd/*; do
    fd=${fd##*/}
    if [ "$fd" -gt 2 ] && [ "$fd" != 255 ]; then
      eval "exec $fd>&-" 2>/dev/null
    fi
  done
  return 0
}
clean() {
  (
    close_strays
    if declare -F "$1" >/dev/null; then "$@"; else exec "$@"; fi
  )
}
clean_bg() {
  (
    close_strays
    if declare -F "$1" >/dev/null; then "$@"; else exec "$@"; fi
  ) &
  bg_pid=$!
}
wait_bg() {
  status=0
  wait "$bg_pid" || status=$?
}

# A guard against a tool that hangs, not a measure of its speed: give it
# seconds to spare. Fails saying what it waited for.
wait_for() {
  local seconds=$1 deadline
  shift
  deadline=$(($(now_ms) + seconds * 1000))
  until "$@"; do
    if [ "$(now_ms)" -ge "$deadline" ]; then
      echo "gave up after $seconds s waiting for: $*" >&2
      return 1
    fi
    sleep 0.1
  done
}

now_ms() { echo $((${EPOCHREALTIME//[!0-9]/} / 1000)); }
grouped() { sed -E ':a; s/([0-9])([0-9]{3})($|,)/\1,\2\3/; ta' <<<"$1"; }

holds() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }

job_pids() {
  grep -lsz -- "^STUB_MARK=$mark\$" /proc/[0-9]*/environ | cut -d/ -f3
}
job_left() { [ -n "$(job_pids)" ]; }
no_job_left() { ! job_left; }
tool_ended() { ! kill -0 "$bg_pid" 2>/dev/null; }
