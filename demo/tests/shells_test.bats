#!/usr/bin/env bats
# The tool under each common /bin/sh: dash (Debian's), bash and busybox.
# Each fork and redirect differently: dash applies `<` itself and forks the
# client, bash forks first and redirects in the child, busybox execs the
# client. Each case runs the tool in a mount namespace of its own with the
# shell bound over /bin/sh's target (as root), the recording stand-in client
# first on PATH.
# shellcheck disable=SC2154 # case_dir, tool, bg_pid, status: see harness.bash

setup() {
  load harness
  start_case
  with_standin
  unshare --mount --propagation private true 2>/dev/null ||
    skip "no mount namespaces here (needs root)"
  socket=sqlimport-shells-$$-$BATS_TEST_NUMBER
  echo 'select 1;' >"$case_dir/1.sql"
  cd "$case_dir" || return 1
}

teardown() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  job_pids | xargs -r kill -KILL 2>/dev/null || true
  end_case
}

shells=(dash bash busybox)

# as_sh SHELL COMMAND...: runs COMMAND with SHELL as /bin/sh. The command
# keeps the pid this starts with: each step execs the next.
as_sh() {
  local shell
  shell=$(command -v "$1") || return 1
  shift
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --mount --propagation private sh -c \
    'mount --bind "$0" "$(readlink -f /bin/sh)" && exec "$@"' "$shell" "$@"
}

# Which shell /bin/sh is under as_sh: a check that the binding took.
# shellcheck disable=SC2016 # expanded by the inner shell
sh_is() {
  case $1 in
    dash) (as_sh dash /bin/sh -c '[ -z "${BASH_VERSION-}" ]') &&
      ! (as_sh dash /bin/sh --help 2>&1) | grep -q BusyBox ;;
    bash) [ -n "$(as_sh bash /bin/sh -c 'echo "${BASH_VERSION-}"')" ] ;;
    busybox) (as_sh busybox /bin/sh --help 2>&1) | grep -q BusyBox ;;
  esac
}

started() { grep -q statement "$mark" 2>/dev/null; }

@test "the stop cancels the running statement under each shell" {
  # The client is in a statement when the tool is stopped: it gets SIGINT
  # and cancels, whichever process the shell made it.
  local shell
  for shell in "${shells[@]}"; do
    sh_is "$shell" || fail "$shell is not /bin/sh under as_sh"
    rm -f "$mark"
    STUB_MARK=$mark STUB_STATEMENT=600 \
      clean_bg as_sh "$shell" "$tool" -path "$case_dir/1.sql" >"out.$shell"
    wait_for 30 started
    kill -TERM "$bg_pid"
    wait_for 30 no_job_left
    wait_bg
    assert_equal "$shell: $status" "$shell: 143"
    assert_equal "$shell: $(grep -c '^Ctrl-C -- query killed.$' "out.$shell")" "$shell: 2"
    assert_equal "$shell: $(tail -n 1 "out.$shell")" "$shell: signal: terminated"
  done
}

@test "a stop of the group or a sigkill of the tool still cancels under each shell" {
  # Away from a terminal (setsid) the job has a group of its own: a signal
  # to the group the tool was started in reaches the tool alone, and the
  # client gets the tool's SIGINT; SIGKILL of the tool or of that group
  # leaves the job to its watcher, which cancels the same way.
  local shell how
  for shell in "${shells[@]}"; do
    for how in TERM group-TERM KILL group-KILL; do
      rm -f "$mark"
      STUB_MARK=$mark STUB_STATEMENT=600 \
        clean_bg as_sh "$shell" setsid "$tool" -path "$case_dir/1.sql" >"out.$shell.$how"
      wait_for 30 started
      case $how in
        group-*) kill -s "${how#group-}" -- "-$bg_pid" ;;
        *) kill -s "$how" "$bg_pid" ;;
      esac
      wait_for 30 no_job_left
      wait_bg
      assert_equal "$shell $how: $(grep -c cancelled "$mark")" "$shell $how: 1"
      case $how in
        *KILL) assert_equal "$shell $how: $status" "$shell $how: 137" ;;
        *)
          assert_equal "$shell $how: $status" "$shell $how: 143"
          assert_equal "$shell $how: $(grep -c '^signal: terminated$' "out.$shell.$how")" "$shell $how: 2"
          lacks "out.$shell.$how" "may still complete"
          ;;
      esac
    done
  done
}

@test "a process left in the background does not hold the tool under each shell" {
  # The client leaves a process behind holding the output (as its `system
  # sleep 30 &` would) and is then killed by a signal. Under busybox the
  # shell is the client, so the shell itself is what was killed.
  local shell
  for shell in "${shells[@]}"; do
    # shellcheck disable=SC2016 # expanded by the stand-in
    STUB_MARK=$mark STUB_DO="sh -c 'sleep 30 &'; echo before" STUB_KILL=TERM \
      clean_bg as_sh "$shell" "$tool" -path "$case_dir/1.sql" >"out.$shell"
    wait_for 20 tool_ended
    wait_bg
    assert_equal "$shell: $status" "$shell: 0"
    holds "out.$shell" before
    grep -qE '^(exit status 143|signal: terminated)$' "out.$shell"
    job_left  # the sleep is still there: the tool did not wait for it
    job_pids | xargs -r kill -KILL
  done
}

@test "the progress line follows the script under each shell" {
  # 8 MiB read in 64 KiB blocks, 20 ms apart: a few seconds of progress.
  local line='select 1;                                                      -- 64 bytes'
  yes "$line" | head -c $((8 << 20)) >large.sql
  tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
  progress_shown() {
    tmux_ capture-pane -p -t "$1" | grep -qE '^sqlimport: [0-9]+%'
  }
  local shell
  for shell in "${shells[@]}"; do
    {
      printf 'export PATH=%q\n' "$PATH"
      declare -f as_sh
      printf 'STUB_READ_PAUSE=0.02 as_sh %q %q -path %q\n' "$shell" "$tool" "$case_dir/large.sql"
      printf 'exec sleep 600\n'
    } >"pane.$shell"
    tmux_ new-session -d -s "$shell" -x 200 -y 10 "bash $case_dir/pane.$shell"
    wait_for 60 progress_shown "$shell"
  done
}
