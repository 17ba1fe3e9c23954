#!/usr/bin/env bash
# The progress line as a person sees it: each case runs the tool in a tmux
# pane (a real terminal) against the recording stand-in client, which reads
# its script slowly. The pane is read with capture-pane while the import
# runs and at its end, and everything written to it is kept (pipe-pane).
#
# usage: progress_terminal_test.sh SQLIMPORT
set -u

here=$(dirname "$(realpath "$0")")
# shellcheck source=/dev/null
source "$here/echo_line.sh"
# shellcheck source=/dev/null
source "$here/harness.sh"
tool=$(realpath "$1")
command -v tmux >/dev/null || {
  echo "tmux is needed (bash scripts/install-deps.sh installs it)"
  exit 1
}
# Lower case only: the tool lowers the script path.
root=/tmp/sqlimport-progress.$$.$RANDOM
mkdir -m 700 "$root" || exit 1
socket=sqlimport-progress-$$
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null; rm -rf "$root"' EXIT

mkdir -p "$root/bin" "$root/app"
cp "$tool" "$root/app/sqlimport"
ln -s "$here/standin/mysql" "$root/bin/mysql"
line='select 1;                                                      -- 64 bytes'
yes "$line" | head -c $((24 << 20)) >"$root/large.sql"
yes "$line" | head -c $((4 << 20)) >"$root/medium.sql"
echo 'select 1;' >"$root/small.sql"
end_mark='--end--'

# start NAME SHELL-CODE: runs SHELL-CODE in a new pane, with the stand-in
# first on PATH; once it is done the pane shows $end_mark after it.
start() {
  name=$1
  dir="$root/$name"
  mkdir -p "$dir"
  {
    printf 'export PATH=%q\n' "$root/bin:$PATH"
    printf 'cd %q\n' "$root/app"
    printf 'while [ ! -e %q ]; do sleep 0.05; done\n' "$dir/go"
    printf '%s\n' "$2"
    printf 'printf %%s %q\n' "$end_mark"
    printf 'exec sleep 600\n'
  } >"$dir/pane.sh"
  tmux_ new-session -d -s "$name" -x 200 -y 10 "bash $dir/pane.sh"
  # Before the case starts, so that not a byte of it is missed.
  tmux_ pipe-pane -o -t "$name" "cat >>$dir/raw"
  touch "$dir/go"
}

# The pane as shown: wrapped lines joined, spaces at the ends of lines and
# blank lines at the end dropped.
screen() {
  tmux_ capture-pane -p -J -t "$name" |
    sed -e 's/ *$//' -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

# Waits for the case to end (within ten minutes: a guard, not a measure),
# keeping every progress line seen on the way in $dir/seen.
finish() {
  local shown
  : >"$dir/seen"
  for _ in $(seq 1 6000); do
    shown=$(screen)
    grep -o 'sqlimport: .*' <<<"$shown" >>"$dir/seen"
    if [[ $shown == *"$end_mark" ]]; then break; fi
    sleep 0.1
  done
  final=$(screen)
  tmux_ kill-session -t "$name"
}

# Waits until a progress line is shown.
await_progress() {
  for _ in $(seq 1 6000); do
    if screen | grep -qE '^sqlimport: [0-9]+%'; then return 0; fi
    sleep 0.1
  done
}

# A failed case shows its own folder and the final screen too.
show_more() {
  local f
  for f in "$dir"/*; do
    echo "--- $f"
    head -c 3000 "$f" | cat -A | head -n 30
  done
  echo "--- final screen"
  printf '%s\n' "$final"
}
holds() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }
has_escape() { grep -q $'\x1b' "$1"; }
echo_line() {
  expected_echo_line 3 3306 localhost root test "$root/$1"
}

# The percentages seen, in order, rise: more than one, never falling.
percent_rises() {
  local values
  values=$(grep -oE '^sqlimport: [0-9]+%' "$dir/seen" | grep -oE '[0-9]+' | uniq)
  if [ "$(wc -l <<<"$values")" -ge 2 ] && sort -n -c <<<"$values"; then
    return 0
  fi
  echo "    percentages seen: $(tr '\n' ' ' <<<"$values")"
  false
}

begin large_import_shows_its_progress_and_leaves_only_the_output
start large "STUB_READ_PAUSE=0.02 ./sqlimport -path $root/large.sql | tee $root/large/out"
finish
check "the percentage rises" percent_rises
check "the line names the script's size" holds "$dir/seen" "MiB of 24.0 MiB"
check "standard output is the echo line" same "$(cat "$dir/out")" "$(echo_line large.sql)"
check "the terminal shows the echo line only" same "$final" "$(echo_line large.sql)
$end_mark"
check "redrawn in place" holds "$dir/raw" $'\r'"sqlimport: "
end

begin interrupted_import_erases_the_line_before_the_report
# A caught signal is reset for the tool, so Ctrl-C reaches it as it would
# from an interactive shell, and the pane lives on to show the end.
start interrupted "trap : INT; STUB_READ_PAUSE=0.02 ./sqlimport -path $root/large.sql"
await_progress
tmux_ send-keys -t "$name" C-c
finish
check "the line is gone" lacks <(printf '%s' "$final") "sqlimport: "
check "and the ^C after it" lacks <(printf '%s' "$final") "^C"
check "the echo line stays" same "$(head -n 1 <<<"$final")" "$(echo_line large.sql)"
check "the report follows" holds <(printf '%s' "$final") "signal: interrupt"
end

begin dumb_terminal_gets_no_escape_sequences
start dumb "TERM=dumb STUB_READ_PAUSE=0.05 ./sqlimport -path $root/medium.sql >$root/dumb/out"
finish
check "a progress line was shown" holds "$dir/raw" $'\r'"sqlimport: "
check "no escape sequence" not has_escape "$dir/raw"
check "the terminal is clear at the end" same "$final" "$end_mark"
end

begin standard_error_on_a_file_gets_nothing
start to_file "STUB_READ_PAUSE=0.05 ./sqlimport -path $root/medium.sql 2>$root/to_file/err | tee $root/to_file/out"
finish
check "the file stays empty" same "$(wc -c <"$dir/err")" 0
check "nothing on the terminal but the output" lacks "$dir/raw" "sqlimport: "
check "standard output is the echo line" same "$(cat "$dir/out")" "$(echo_line medium.sql)"
end

begin background_import_leaves_the_terminal_alone
start background "set -m; STUB_READ_PAUSE=0.05 ./sqlimport -path $root/medium.sql >$root/background/out & wait"
finish
check "nothing on the terminal" lacks "$dir/raw" "sqlimport: "
check "standard output is the echo line" same "$(cat "$dir/out")" "$(echo_line medium.sql)"
end

begin quick_import_shows_nothing
# Half a second, reading from the start: under the second a line waits for.
start quick "STUB_READ_PAUSE=0.5 ./sqlimport -path $root/small.sql"
finish
check "no progress line drawn" lacks "$dir/raw" "sqlimport: "
check "the terminal shows the echo line only" same "$final" "$(echo_line small.sql)
$end_mark"
end

summary
