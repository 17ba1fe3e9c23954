#!/usr/bin/env bats
# The progress line as a person sees it: each case runs the tool in a tmux
# pane (a real terminal) against the recording stand-in client, which reads
# its script slowly. The pane is read with capture-pane while the import
# runs and at its end, and everything written to it is kept (pipe-pane).
# shellcheck disable=SC2154 # case_dir, tool, bg_pid, status: see harness.bash

setup() {
  load harness
  start_case
  with_standin
  # shellcheck source=/dev/null
  source "$BATS_TEST_DIRNAME/echo_line.sh"
  socket=sqlimport-progress-$$-$BATS_TEST_NUMBER
  cd "$case_dir" || return 1
}

teardown() {
  tmux_ kill-server 2>/dev/null || true
  end_case
}

tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
end_mark='--end--'

# A script of MIB mebibytes, in lines of 64 bytes.
script_of_mib() {
  local line='select 1;                                                      -- 64 bytes'
  yes "$line" | head -c $(($2 << 20)) >"$1"
}

# start SHELL-CODE: runs SHELL-CODE in a new pane, with the stand-in first
# on PATH, in the case's folder; once it is done the pane shows $end_mark.
start() {
  {
    printf 'export PATH=%q\n' "$PATH"
    printf 'cd %q\n' "$case_dir"
    printf 'read -r _ <go\n'
    printf '%s\n' "$1"
    printf 'printf %%s %q\n' "$end_mark"
    printf 'exec sleep 600\n'
  } >pane.sh
  mkfifo go
  tmux_ new-session -d -s pane -x 200 -y 10 "bash $case_dir/pane.sh"
  # Before the case starts, so that not a byte of it is missed.
  tmux_ pipe-pane -o -t pane "cat >>$case_dir/raw"
  echo go >go
}

# The pane as shown: wrapped lines joined, spaces at the ends of lines and
# blank lines at the end dropped.
screen() {
  tmux_ capture-pane -p -J -t pane |
    sed -e 's/ *$//' -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

# Keeps the progress line shown now in ./seen; true once the case is done.
look() {
  local shown
  shown=$(screen)
  grep -o 'sqlimport: .*' <<<"$shown" >>seen
  [[ $shown == *"$end_mark" ]]
}

# Waits for the case to end, keeping every progress line seen on the way;
# the screen it ends with is $final.
finish() {
  : >seen
  wait_for 600 look
  final=$(screen)
  printf '%s\n' "$final" >final-screen
}

progress_shown() { screen | grep -qE '^sqlimport: [0-9]+%'; }
has_escape() { grep -q $'\x1b' "$1"; }
echo_line() { expected_echo_line 3 3306 localhost root test "$case_dir/$1"; }

# The percentages seen, in order, rise: more than one, never falling. With
# TEXT, only the lines that hold it count.
percent_rises() {
  local values
  values=$(grep -F -- "${1:-sqlimport: }" seen | sed "s#^${1:-sqlimport: }#sqlimport: #" |
    grep -oE '^sqlimport: [0-9]+%' | grep -oE '[0-9]+' | uniq)
  echo "percentages seen: $(tr '\n' ' ' <<<"$values")"
  [ "$(wc -l <<<"$values")" -ge 2 ] && sort -n -c <<<"$values"
}

@test "large import shows its progress and leaves only the output" {
  script_of_mib large.sql 24
  start "STUB_READ_PAUSE=0.02 $tool -path $case_dir/large.sql | tee out"
  finish
  percent_rises
  holds seen "MiB of 24.0 MiB"  # the line names the script's size
  assert_equal "$(cat out)" "$(echo_line large.sql)"
  assert_equal "$final" "$(echo_line large.sql)
$end_mark"
  holds raw $'\r'"sqlimport: "  # redrawn in place
}

@test "interrupted import erases the line before the report" {
  script_of_mib large.sql 24
  # A caught signal is reset for the tool, so Ctrl-C reaches it as it would
  # from an interactive shell, and the pane lives on to show the end.
  start "trap : INT; STUB_READ_PAUSE=0.02 $tool -path $case_dir/large.sql"
  wait_for 600 progress_shown
  tmux_ send-keys -t pane C-c
  finish
  lacks final-screen "sqlimport: "
  lacks final-screen "^C"
  assert_equal "$(head -n 1 final-screen)" "$(echo_line large.sql)"
  holds final-screen "signal: interrupt"
}

@test "a compressed script shows its check and then its progress over the compressed file" {
  local name=$case_dir/big.sql.bz2 size started took
  # Text that compresses to about two thirds, so that the compressed bytes
  # and the decoded ones differ but both take a while.
  head -c 32M /dev/urandom | base64 -w 76 | sed 's/.*/select "&";/' |
    bzip2 -1 >"$name"
  size=$(awk -v b="$(stat -c %s "$name")" 'BEGIN { printf "%.1f MiB", b / 1048576 }')
  started=$(now_ms)
  bzip2 -t "$name"
  took=$(($(now_ms) - started))
  start "STUB_READ_PAUSE=0.002 $tool -path $name | tee out"
  finish
  # The line names the file, and counts its compressed bytes.
  percent_rises "sqlimport: $name "
  holds seen "MiB of $size"
  assert_equal "$(cat out)" "$(expected_echo_line 3 3306 localhost root test "" decoded)"
  assert_equal "$final" "$(cat out)
$end_mark"
  # The check shows only when it lasts past the line's first second.
  [ "$took" -ge 1500 ] ||
    skip "checking took $took ms here, too short to be sure its line shows"
  holds seen "sqlimport: checking $name "
}

@test "dumb terminal gets no escape sequences" {
  script_of_mib medium.sql 4
  start "TERM=dumb STUB_READ_PAUSE=0.05 $tool -path $case_dir/medium.sql >out"
  finish
  holds raw $'\r'"sqlimport: "  # a progress line was shown
  run has_escape raw
  assert_failure
  assert_equal "$final" "$end_mark"
}

@test "standard error on a file gets nothing" {
  script_of_mib medium.sql 4
  start "STUB_READ_PAUSE=0.05 $tool -path $case_dir/medium.sql 2>err | tee out"
  finish
  assert_equal "$(wc -c <err)" 0
  lacks raw "sqlimport: "
  assert_equal "$(cat out)" "$(echo_line medium.sql)"
}

@test "background import leaves the terminal alone" {
  script_of_mib medium.sql 4
  start "set -m; STUB_READ_PAUSE=0.05 $tool -path $case_dir/medium.sql >out & wait"
  finish
  lacks raw "sqlimport: "
  assert_equal "$(cat out)" "$(echo_line medium.sql)"
}

@test "quick import shows nothing" {
  echo 'select 1;' >small.sql
  # Half a second, reading from the start: under the second a line waits
  # for, unless the machine is too busy to keep to it.
  start "started=\$EPOCHREALTIME
STUB_READ_PAUSE=0.5 $tool -path $case_dir/small.sql
echo \"\$started \$EPOCHREALTIME\" >times"
  finish
  assert_equal "$final" "$(echo_line small.sql)
$end_mark"
  local took
  took=$(awk '{ printf "%d", ($2 - $1) * 1000 }' times)
  if [ "$took" -gt 800 ]; then
    skip "the import took $took ms here, too close to the second after which a line shows"
  fi
  lacks raw "sqlimport: "
}

@test "a paused terminal does not hold the tool once its client has ended" {
  script_of_mib medium.sql 4
  # The client ends only once the terminal is paused.
  start "STUB_READ_PAUSE=0.05 STUB_DO='while [ ! -e paused ]; do sleep 0.05; done' \
$tool -path $case_dir/medium.sql; echo \$? >status"
  wait_for 600 progress_shown
  # Ctrl-S: the terminal takes no more output until Ctrl-Q. The tool ends
  # all the same, its line left as it was.
  tmux_ send-keys -t pane C-s
  wait_for 30 terminal_paused
  touch paused
  wait_for 60 test -e status
  assert_equal "$(cat status)" 0
  tmux_ send-keys -t pane C-q
  # The cursor stays at the start of the line, so what comes next (here the
  # case's end mark) is written over its first columns; the rest stays.
  wait_for 60 end_mark_shown
  screen >final-screen
  holds final-screen " of 4.0 MiB"
  assert_equal "$(head -n 1 final-screen)" "$(echo_line medium.sql)"
}

end_mark_shown() { screen | grep -qF -- "$end_mark"; }

# The pane's terminal takes no output now (select() finds it not writable).
terminal_paused() {
  perl -e 'open(my $t, ">", $ARGV[0]) or die "$ARGV[0]: $!";
    my $w = ""; vec($w, fileno($t), 1) = 1;
    exit(select(undef, $w, undef, 0) == 0 ? 0 : 1)' \
    "$(tmux_ display-message -p -t pane '#{pane_tty}')"
}

# Shell code for the pane that resizes its window to COLUMNS x 40, before
# the tool starts.
resize_code() {
  printf 'tmux -L %q -f /dev/null resize-window -t pane -x %d -y 40' \
    "$socket" "$1"
}

@test "script typed at the terminal gets no line" {
  local script
  for script in /dev/stdin /dev/tty; do
    : >raw
    tmux_ kill-server 2>/dev/null || true
    rm -rf go record
    start "STUB_RECORD=$case_dir/record $tool -path $script"
    wait_for 60 test -e record/args  # the client is reading the terminal
    # Four times the second after which a line would show, so that even a
    # busy machine would have drawn one by now.
    local since
    since=$(now_ms)
    until [ "$(($(now_ms) - since))" -ge 4000 ]; do sleep 0.1; done
    tmux_ send-keys -t pane -l 'select 7'
    tmux_ send-keys -t pane Enter C-d
    finish
    assert_equal "$script: $(cat record/stdin)" "$script: select 7"
    lacks raw "sqlimport: " || fail "$script: a line was drawn"
    assert_equal "$final" "$(expected_echo_line 3 3306 localhost root test "$script")
select 7
$end_mark"
  done
}

@test "growing script shows its size as it grows" {
  script_of_mib grow.sql 8
  script_of_mib more.sql 8
  start "STUB_READ_PAUSE=0.02 $tool -path $case_dir/grow.sql"
  wait_for 600 progress_shown
  screen >before
  cat more.sql >>grow.sql
  finish
  holds before " of 8.0 MiB"
  holds seen "MiB of 16.0 MiB"  # the size after it grew
  # The line still on screen when it grew says 8.0 MiB and a higher share.
  percent_rises "MiB of 16.0 MiB"
}

@test "ctrl-c leaves no piece of a line that fills the width" {
  local how
  script_of_mib large.sql 24
  # A dumb terminal pads the line to the width less one; at 12 columns the
  # line's name alone fills that much.
  for how in "TERM=dumb:80" "TERM=$TERM:12"; do
    tmux_ kill-server 2>/dev/null || true
    rm -f go
    start "$(resize_code "${how#*:}"); trap : INT
${how%:*} STUB_READ_PAUSE=0.02 $tool -path $case_dir/large.sql"
    # At 12 columns the line is "sqlimport: ", its space dropped by screen.
    wait_for 600 eval 'screen | grep -q "^sqlimport:"'
    tmux_ send-keys -t pane C-c
    finish
    lacks final-screen "sqlimport:" || fail "$how: a piece of the line"
    lacks final-screen "^" || fail "$how: a piece of the ^C"
    assert_equal "$how: $(grep -c '^signal: interrupt$' final-screen)" "$how: 2"
  done
}

# How tmux rewraps: a line longer than the narrowed window is split over
# rows, the cursor staying where it was in it, and rows may go up into the
# scroll-back to make room (so the scroll-back is looked at too); widened
# again, the rows are joined. The line goes back to one row at the next
# redraw.
@test "narrowed window keeps one line" {
  script_of_mib medium.sql 8
  start "STUB_READ_PAUSE=0.02 $tool -path $case_dir/medium.sql"
  wait_for 600 progress_shown
  tmux_ resize-window -t pane -x 30
  # Scroll-back and screen, as screen() shows the screen.
  everything() {
    tmux_ capture-pane -p -J -S - -t pane |
      sed -e 's/ *$//' -e :a -e '/^\n*$/{$d;N;ba' -e '}'
  }
  # The echo line, then the line redrawn to fit, and nothing else.
  redrawn() {
    everything | awk 'NR == 2 && /^sqlimport: / && length <= 29 { ok = 1 }
      END { exit !(ok && NR == 2) }'
  }
  over() { [[ $(screen) == *"$end_mark" ]]; }
  wait_for 600 eval 'redrawn || over'
  everything >narrowed-screen
  redrawn || fail "no single line fitted to 30 columns"
  assert_equal "$(head -n 1 narrowed-screen)" "$(echo_line medium.sql)"
  finish
  assert_equal "$(everything)" "$(echo_line medium.sql)
$end_mark"
}
