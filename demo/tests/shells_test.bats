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

@test "a client still starting gets the cancel once it catches it under each shell" {
  # A client ignores SIGINT while it starts (the real one, started with it
  # ignored, catches it only once connected): the stop's first SIGINT is
  # lost on it. The SIGCONT that follows each step shows it that the step
  # came; it then catches SIGINT, and the stop must send it again, before
  # the SIGTERM that would leave its statement running. With SIGINT ignored
  # by the caller and at its default; the tool sent SIGTERM, or killed.
  cat >client.pl <<'CLIENT'
my ($log) = @ARGV;
sub note { open(my $f, '>>', $log); print $f "$_[0]\n"; close $f; }
$SIG{INT} = 'IGNORE';
my $continued = 0;
$SIG{CONT} = sub { $continued = 1 };
note('statement');
select(undef, undef, undef, 0.02) until $continued;
$SIG{INT} = sub { note('int'); print "Ctrl-C -- query killed.\n"; exit 1 };
$SIG{TERM} = sub { note('term'); exit 0 };
note('listening');
select(undef, undef, undef, 0.1) while 1;
CLIENT
  local shell caller how
  for shell in "${shells[@]}"; do
    for caller in ignored default; do
      for how in TERM KILL; do
        rm -f "$mark"
        set -- as_sh "$shell" setsid
        [ "$caller" = default ] || set -- "$@" env --ignore-signal=INT
        STUB_MARK=$mark STUB_DO="exec perl '$case_dir/client.pl' \"\$STUB_MARK\"" \
          clean_bg "$@" "$tool" -path "$case_dir/1.sql" >"out.$shell.$caller.$how"
        wait_for 30 started
        kill -s "$how" "$bg_pid"
        wait_bg
        wait_for 30 no_job_left
        assert_equal "$shell $caller $how: $(cat "$mark")" \
          "$shell $caller $how: $(printf 'statement\nlistening\nint')"
        if [ "$how" = TERM ]; then
          assert_equal "$shell $caller $how: $status" "$shell $caller $how: 143"
          lacks "out.$shell.$caller.$how" "may still complete"
        fi
      done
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

uptime_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

# The pid of the tool's watcher, the process `ps` shows as sqlimport-stop
# (waited for: it takes that name just after the fork).
watcher_of() {
  wait_for 30 note_watcher_of "$1" >&2
  echo "$found_watcher"
}
note_watcher_of() { found_watcher=$(pgrep -P "$1" -x sqlimport-stop); }

@test "the stop keeps its course whoever dies first under each shell" {
  # A client that notes each signal it gets, with the time, and ignores
  # SIGINT (as one between two statements would); what happens around it:
  #   tool-killed  the tool is SIGKILLed 0.8 s into its stop: the client
  #                (which outlives SIGTERM too, so that the stop lasts until
  #                its SIGKILL) gets one SIGINT, and SIGTERM on the stop's
  #                own time (1 s from the first signal), not a new stop's
  #                from the kill on
  #   client-term  something else TERMs the client during the stop: the
  #                report says a statement may still complete
  #   by-name      `pkill -KILL -x sqlimport` in the tool's session: the
  #                watcher has a name of its own and stops the job, SIGINT
  #                first
  #   watcher-kill the watcher is SIGKILLed mid-import: the report says the
  #                outcome is unknown, or the tool waited for the job
  #   watcher-stop the watcher is SIGSTOPped: the import's end still ends
  #                the tool, with its one line
  local log=$case_dir/signals
  # Times from /proc/uptime (10 ms steps): busybox's own date has no %N.
  local noting="trap 'echo \"int \$(cut -d\" \" -f1 /proc/uptime)\" >>$log' INT"
  local shell how t0 killed_at term_at watcher
  for shell in "${shells[@]}"; do
    for how in client-term by-name watcher-kill watcher-stop tool-killed; do
      rm -f "$mark" "$log"
      local started_="echo statement >>\"\$STUB_MARK\""
      case $how in
        tool-killed)
          client="$noting; trap 'echo \"term \$(cut -d\" \" -f1 /proc/uptime)\" >>$log' TERM; $started_; while :; do sleep 0.1; done" ;;
        by-name)
          client="$noting; trap 'echo \"term \$(cut -d\" \" -f1 /proc/uptime)\" >>$log; exit 0' TERM; $started_; while :; do sleep 0.1; done" ;;
        client-term)
          client="$noting; echo \$\$ >$case_dir/client.pid; $started_; while :; do sleep 0.1; done" ;;
        watcher-kill | watcher-stop)
          client="$noting; $started_; sleep 1; exit 0" ;;
      esac
      STUB_MARK=$mark STUB_DO=$client \
        clean_bg as_sh "$shell" setsid "$tool" -path "$case_dir/1.sql" >"out.$shell.$how"
      wait_for 30 started
      watcher=$(watcher_of "$bg_pid")
      case $how in
        tool-killed)
          t0=$(uptime_ms)
          kill -TERM "$bg_pid"
          wait_for 30 holds "$log" int
          while [ "$(uptime_ms)" -lt $((t0 + 800)) ]; do sleep 0.01; done
          killed_at=$(uptime_ms)
          # The stop lasts 2 s; a machine too slow to reach the kill by then
          # has not exercised the row.
          kill -KILL "$bg_pid" 2>/dev/null ||
            skip "the stop was over before the kill could land (a loaded machine)"
          wait_for 30 holds "$log" term
          term_at=$(awk '$1 == "term" { printf "%d", $2 * 1000; exit }' "$log")
          echo "$shell: SIGTERM $((term_at - killed_at)) ms after the kill at $((killed_at - t0)) ms"
          assert_equal "$shell $how: $(grep -c '^int' "$log")" "$shell $how: 1"
          [ $((term_at - killed_at)) -lt 950 ]
          ;;
        client-term)
          kill -TERM "$bg_pid"
          wait_for 30 holds "$log" int
          kill -TERM "$(cat client.pid)"
          ;;
        by-name)
          pkill -KILL -x -s "$bg_pid" sqlimport
          wait_for 30 holds "$log" term
          assert_equal "$shell $how: $(cut -d' ' -f1 "$log")" "$shell $how: $(printf 'int\nterm')"
          ;;
        watcher-kill) kill -KILL "$watcher" ;;
        watcher-stop) kill -STOP "$watcher" ;;
      esac
      wait_for 30 tool_ended
      wait_bg
      case $how in
        client-term)
          assert_equal "$shell $how: $(grep -c '^a statement the client had sent may still complete on the server$' "out.$shell.$how")" "$shell $how: 2"
          ;;
        watcher-kill)
          if [ "$(wc -l <"out.$shell.$how")" != 1 ]; then
            assert_equal "$shell $how: $(grep -c "^the import's outcome is unknown: the job's watcher ended (signal: killed)\$" "out.$shell.$how")" "$shell $how: 2"
            assert_equal "$shell $how: $(grep -c '^a statement the client had sent may still complete on the server$' "out.$shell.$how")" "$shell $how: 2"
          else
            no_job_left
          fi
          ;;
        watcher-stop)
          assert_equal "$shell $how: $status" "$shell $how: 0"
          assert_equal "$shell $how: $(wc -l <"out.$shell.$how")" "$shell $how: 1"
          kill -CONT "$watcher" 2>/dev/null || true
          ;;
      esac
      wait_for 30 no_job_left
    done
  done
}
