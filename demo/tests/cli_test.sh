#!/usr/bin/env bash
# Black-box tests of the sqlimport binary: each case runs it the way a user
# would, with the recording stand-in `mysql` (standin/mysql) first on PATH,
# which behaves as the case tells it through the environment.
#
# usage: cli_test.sh SQLIMPORT EXEC_WITHOUT_ARGV
set -u

here=$(dirname "$(realpath "$0")")
tool=$(realpath "$1")
exec_without_argv=$(realpath "$2")
expected_password=${SQLIMPORT_EXPECTED_PASSWORD-kelp840297}
expected_version=${SQLIMPORT_EXPECTED_VERSION-}
# shellcheck source=/dev/null
source "$here/echo_line.sh"
# shellcheck source=/dev/null
source "$here/harness.sh"
# Lower case only: the tool lowers every value, paths included.
root=/tmp/sqlimport-cli.$$.$RANDOM
mkdir -m 700 "$root" || exit 1
trap 'rm -rf "$root"' EXIT

mkdir -p "$root/bin" "$root/app" "$root/work" "$root/empty"
cp "$tool" "$root/app/sqlimport"
echo 'select 1;' >"$root/app/1.sql"
echo 'select 2;' >"$root/work/1.sql"

ln -s "$here/standin/mysql" "$root/bin/mysql"

# run NAME DIR COMMAND...: runs COMMAND in DIR with the stand-in on PATH; the
# tool's output lands in $out, its status in $status, the stand-in's record
# in $rec.
run() {
  local name=$1 dir=$2
  shift 2
  case_dir="$root/cases/$name"
  rec="$case_dir/record"
  out="$case_dir/out"
  mkdir -p "$case_dir"
  (close_strays && cd "$dir" && PATH="$root/bin:$PATH" STUB_RECORD="$rec" "$@" >"$out")
  status=$?
}

# The stand-in's arguments as one line, each one quoted.
args_of() {
  local -a args
  mapfile -d '' args <"$rec/args"
  printf '%q ' "${args[@]}"
}
echo_line() { head -n 1 "$out"; }
stub_ran() { [ -e "$rec/args" ]; }

default_echo=$(expected_echo_line 3 3306 localhost root test "$root/app/1.sql")
# report CAPTURED ERROR: what a failed default run prints, the report twice.
report() {
  printf '%s\n%s\n%s\n%s\n%s' "$default_echo" "$1" "$2" "$1" "$2"
}

begin defaults_reach_the_client
run defaults "$root/app" ./sqlimport
check "status 0" same "$status" 0
check "only the echo line" same "$(cat "$out")" "$default_echo"
check "arguments" same "$(args_of)" "--defaults-extra-file=/dev/fd/3 -P 3306 -h localhost -uroot --database=test "
check "option file" same "$(cat "$rec/options")" "$(printf '[client]\npassword="%s"' "$expected_password")"
check "script on stdin" same "$(cat "$rec/stdin")" "select 1;"
end

begin outcome_decides_what_follows_the_echo_line
STUB_OUTPUT='a\tb\n1\t2\n' run success "$root/app" ./sqlimport
check "success: the echo line alone" same "$(cat "$out")" "$default_echo"
STUB_OUTPUT='ERROR 1064 (42000) at line 3: bad\nsecond line\n' STUB_EXIT=1 \
  run failure "$root/app" ./sqlimport
check "status 0 after a failure" same "$status" 0
check "failure: the report twice" same "$(cat "$out")" \
  "$(report $'ERROR 1064 (42000) at line 3: bad\nsecond line\n' 'exit status 1')"
STUB_EXIT=7 run silent "$root/app" ./sqlimport
check "failure without output: empty lines" same "$(cat "$out")" \
  "$(report '' 'exit status 7')"
(close_strays && cd "$root/app" && PATH="$root/empty" ./sqlimport >"$root/out.txt")
check "client not on PATH: status 0" same "$?" 0
check "client not on PATH: the shell's report" same "$(cat "$root/out.txt")" \
  "$(report $'/bin/sh: 1: mysql: not found\n' 'exit status 127')"
rm -f "$root/out.txt"
end

begin missing_script
run missing "$root/app" ./sqlimport -path "$root/none.sql"
check "shell's message and status" same "$(sed -n 2,4p "$out")" "/bin/sh: 1: cannot open $root/none.sql: No such file

exit status 2"
check "client not run" not stub_ran
end

begin hostile_values_reach_the_client_as_one_word_each
bad=$'\xef\xbf\xbd'
# Literal on purpose: none of these may be expanded by anyone.
# shellcheck disable=SC2016,SC1003
for value in "a'b" 'a"b' '${home:-x}' '`touch pwned`' '$(touch pwned)' \
  'a;touch pwned' 'a b' $'a\nb' '| & > < * ~ -x' "'\\''" '\' \
  '-esystem touch pwned' '--tee=pwned'; do
  run hostile "$root/work" "$root/app/sqlimport" -u "$value" -database "$value" \
    -h "$value" -port "$value"
  expected=$(printf '%q ' -P "$value" -h "$value" "-u$value" "--database=$value")
  check "value $(printf %q "$value")" same "$(args_of)" "--defaults-extra-file=/dev/fd/3 $expected"
done
run not_utf8 "$root/work" "$root/app/sqlimport" -database $'\xff\xfeDB' -u $'\xc3'
check "invalid bytes lowered to U+FFFD" same "$(args_of)" \
  "$(printf '%q ' --defaults-extra-file=/dev/fd/3 -P 3306 -h localhost "-u$bad" "--database=$bad${bad}db")"
check "nothing else ran" not test -e "$root/work/pwned"
end

begin hostile_script_path_is_opened_literally
name="$root/work/it's a \$x;\`y\` \"z\".sql"
echo 'select 3;' >"$name"
run hostile_path "$root/work" "$root/app/sqlimport" -path "$name"
check "script on stdin" same "$(cat "$rec/stdin")" "select 3;"
end

begin password_stays_off_every_argument_list
run password "$root/app" ./sqlimport -P 'MySecret Pw'
check "echo line without it" same "$(cat "$out")" "$default_echo"
check "option file holds it, lowered" contains "$rec/options" 'password="mysecret pw"'
for who in tool shell client; do
  check "not in the $who's arguments" not_contains "$rec/$who.cmdline" "ecret"
done
check "hidden with x in the tool's arguments" contains "$rec/tool.cmdline" "-P xxxxxxxxxxx "
run default_password "$root/app" ./sqlimport
for who in tool shell client; do
  check "default not in the $who's arguments" not_contains "$rec/$who.cmdline" "$expected_password"
done
end

begin empty_password_without_a_terminal_passes_no_password
# No controlling terminal: a prompt would read the script as the password,
# and a password of the tool's would beat the client's own sources.
run empty_password "$root/app" setsid -w ./sqlimport -p '' -u ''
check "echo line" same "$(cat "$out")" \
  "$(expected_echo_line none 3306 localhost '' test "$root/app/1.sql")"
check "arguments" same "$(args_of)" "-P 3306 -h localhost -u --database=test "
check "no option file" not test -e "$rec/options"
check "no option file passed" same "$(cat "$rec/client.fds")" \
  "0:$root/app/1.sql 1:pipe 2:pipe "
check "whole script on stdin" same "$(cat "$rec/stdin")" "select 1;"
end

begin password_too_long_starts_nothing
run long_password "$root/app" ./sqlimport -p "$(head -c 4000 /dev/zero | tr '\0' 'a')"
check "report" same "$(tail -n 4 "$out")" "
password too long for an option file

password too long for an option file"
check "client not run" not stub_ran
end

begin child_gets_the_callers_descriptors_and_signal_state
run clean "$root/app" ./sqlimport
check "nothing but the tool's plumbing" same "$(cat "$rec/client.fds")" \
  "0:$root/app/1.sql 1:pipe 2:pipe 3:/memfd:sqlimport-options (deleted) "
check "nothing blocked or ignored" same "$(cat "$rec/client.signals")" "SigBlk:	0000000000000000
SigIgn:	0000000000000000"
(
  # What the caller chose reaches the client as it is.
  trap '' INT PIPE TERM
  # shellcheck disable=SC2016 # expanded by the inner shell
  run inherited "$root/app" bash -c 'exec 7</dev/null 9>"$0/leak" ./sqlimport' "$root"
  check "descriptors passed on" same "$(cat "$rec/client.fds")" \
    "0:$root/app/1.sql 1:pipe 2:pipe 3:/memfd:sqlimport-options (deleted) 7:/dev/null 9:$root/leak "
  check "ignored signals stay ignored, nothing blocked" same "$(cat "$rec/client.signals")" "SigBlk:	0000000000000000
SigIgn:	0000000000005002"
  [ "$case_failed" = 0 ]
) || case_failed=1
end

begin callers_descriptors_and_standard_input_reach_the_client
printf 'select 3;' >"$root/mine.sql"
# The caller's descriptor 3 stays the caller's: the option file moves up.
# shellcheck disable=SC2016 # expanded by the inner shell
run own_three "$root/app" bash -c 'exec ./sqlimport -path /dev/fd/3 3<"$0"' "$root/mine.sql"
check "option file on 4" same "$(echo_line)" "$(expected_echo_line 4 3306 localhost root test /dev/fd/3)"
check "script from the caller's 3" same "$(cat "$rec/stdin")" "select 3;"
check "password still on 4" contains "$rec/options" "password="
run substitution "$root/app" bash -c './sqlimport -path <(printf "select 4;")'
check "process substitution" same "$(cat "$rec/stdin")" "select 4;"
run piped "$root/app" bash -c 'printf "select 5;" | ./sqlimport -path /dev/stdin'
check "piped script" same "$(cat "$rec/stdin")" "select 5;"
end

begin paths_naming_the_tools_own_plumbing_are_refused
for path in /dev/stdout /dev/stderr /dev/fd/1 /proc/self/fd/2 /proc/thread-self/fd/1 /dev/fd/3; do
  run "plumbing" "$root/app" ./sqlimport -path "$path"
  check "$path: refused, twice" same "$(tail -n 4 "$out")" "
refused: the script path names the tool's own output or option file

refused: the script path names the tool's own output or option file"
  check "$path: nothing run" not stub_ran
done
end

begin output_survives_a_nonblocking_standard_output_and_a_slow_reader
# perl-base is part of every Debian system.
(
  close_strays
  cd "$root/app" && PATH="$root/bin:$PATH" STUB_FLOOD_MIB=1 STUB_EXIT=1 \
    perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV' \
    ./sqlimport | { sleep 1; cat; } >"$root/slow"
)
check "both copies of the report" same "$(grep -c FLOOD-TAIL "$root/slow")" 2
check "ends with the error" same "$(tail -n 1 "$root/slow")" "exit status 1"
rm -f "$root/slow"
end

begin a_file_size_limit_fails_the_setup_visibly
(close_strays && cd "$root/app" && ulimit -f 0 && PATH="$root/bin:$PATH" STUB_RECORD="$root/limited" ./sqlimport) |
  cat >"$root/limited.out"
check "status 0" same "${PIPESTATUS[0]}" 0
check "reported" same "$(tail -n 4 "$root/limited.out")" "
File too large

File too large"
check "nothing run" not test -e "$root/limited"
rm -f "$root/limited.out"
end

# Program directory: where the default script is looked for.
mkdir -p "$root/tools" "$root/links" "$root/gone" "$root/a\\b"
cp "$tool" "$root/tools/sqlimport"
cp "$tool" "$root/a\\b/sqlimport"
ln -s "$root/app/sqlimport" "$root/links/imp"
ln -s "$root/work" "$root/worklink"
script_of() { sed -n "s/.* < '\(.*\)'$/\1/p" "$out"; }

begin program_directory
run relative "$root" ./tools/sqlimport
check "./tools/x" same "$(script_of)" "$root/tools/1.sql"
run parent "$root/work" ../app/sqlimport
check "../app/x" same "$(script_of)" "$root/app/1.sql"
run absolute / "$root/app/sqlimport"
check "absolute" same "$(script_of)" "$root/app/1.sql"
run through_path "$root/work" env PATH="$root/bin:$root/app:/usr/bin:/bin" sqlimport
check "bare name: working directory" same "$(script_of)" "$root/work/1.sql"
run symlink "$root/work" "$root/links/imp"
check "symlink: the link's directory" same "$(script_of)" "$root/links/1.sql"
run pwd_symlink "$root/worklink" env PATH="$root/bin:$root/app:/usr/bin:/bin" sqlimport
check "PWD through a symlink" same "$(script_of)" "$root/worklink/1.sql"
run backslash / "$root/a\\b/sqlimport"
check "backslash becomes a slash" same "$(script_of)" "$root/a/b/1.sql"
run no_argv "$root/work" "$exec_without_argv" "$root/app/sqlimport"
check "empty argument vector: working directory" same "$(script_of)" "$root/work/1.sql"
end

begin removed_working_directory_ends_silently
(
  cd "$root/gone" && rmdir "$root/gone" &&
    PATH="$root/bin:$root/app:/usr/bin:/bin" STUB_RECORD="$root/gone-record" sqlimport -u x >"$root/gone-out"
)
check "status 0" same "$?" 0
check "no output" same "$(cat "$root/gone-out")" ""
check "nothing run" not test -e "$root/gone-record"
end

begin help_and_version_answer_only_as_the_one_argument
run help "$root/app" ./sqlimport --help
check "--help: status 0" same "$status" 0
check "--help: the synopsis first" same "$(head -n 1 "$out")" \
  "usage: sqlimport [-h HOST] [-port PORT] [-u USER] [-p PASSWORD]"
for option in -h -port -u -p -database -path; do
  check "--help: $option and its default" grep -qE "^  $option [A-Z]+ +.*default" "$out"
done
check "--help: the manual page last" same "$(tail -n 1 "$out")" "See sqlimport(1)."
check "--help: nothing run" not stub_ran
run version "$root/app" ./sqlimport --version
check "--version" same "$(cat "$out")" "sqlimport $expected_version"
check "--version: nothing run" not stub_ran
# Answered before the program directory is looked at.
mkdir "$root/gone2"
(
  cd "$root/gone2" && rmdir "$root/gone2" &&
    PATH="$root/app:/usr/bin:/bin" sqlimport --version >"$root/gone-out"
)
check "--version in a removed directory" same "$(cat "$root/gone-out")" \
  "sqlimport $expected_version"
# Anywhere else they are unknown names, ignored as such: the import runs.
for words in --HELP --Version '--help x' 'x --help' '--version --help'; do
  read -ra args <<<"$words"
  run ignored "$root/app" ./sqlimport "${args[@]}"
  check "$words: the import runs" stub_ran
done
run padded "$root/app" ./sqlimport ' --help'
check "' --help': the import runs" stub_ran
run as_value "$root/app" ./sqlimport -database --help
check "-database --help: a database name" same "$(echo_line)" \
  "$(expected_echo_line 3 3306 localhost root --help "$root/app/1.sql")"
end

begin flood_keeps_memory_bounded_and_the_tail
STUB_FLOOD_MIB=64 STUB_EXIT=1 run flood "$root/app" \
  /usr/bin/time -f '%M' -o "$root/rss" ./sqlimport
total=$(((64 << 20) + 11 + 1 + 11))
check "head kept" same "$(sed -n 2p "$out")" "FLOOD-HEAD"
check "left-out line" contains "$out" "[sqlimport: $((total - (8 << 20))) bytes of output left out]"
check "tail kept" same "$(tail -n 3 "$out" | head -n 1)" "FLOOD-TAIL"
check "peak memory under 32 MiB ($(cat "$root/rss") KiB)" test "$(cat "$root/rss")" -lt 32768
end

refused='refused: the script path names the tool'"'"'s own output or option file'

begin capture_named_by_any_spelling_is_refused_at_once
# Each would have the client read its own output and wait for ever; the
# time-out is only there to end a run that was not refused.
i=0
for spelling in /:/dev//fd/1 /:/dev/fd//2 /:/dev/./stdout /:/dev/fd/./1 \
  /dev:stdout /dev:fd/1 /dev:./stderr /dev:fd//2 /tmp:../dev/fd/1 \
  /:/proc/self/./fd/1 /:/proc/thread-self//fd/2; do
  i=$((i + 1))
  dir=${spelling%%:*} path=${spelling#*:}
  run "spelling$i" "$dir" timeout 60 "$root/app/sqlimport" -path "$path"
  check "$path from $dir: refused, twice" same "$(tail -n 4 "$out")" "
$refused

$refused"
  check "$path from $dir: nothing run" not stub_ran
done
end

begin no_descriptor_of_the_tool_is_read_as_the_script
# /proc/PID/fd/N of the tool itself (bash hands its pid on with exec): the
# option file and the tool's pipes are refused, a number the tool has not
# open fails to open; none shows the password or waits for ever.
for n in 3 4 5 6 7 8 9; do
  # shellcheck disable=SC2016 # expanded by the inner shell
  run "tool_fd_$n" "$root/app" timeout 60 \
    bash -c 'exec "$0" -path "/proc/$$/fd/$1"' ./sqlimport "$n"
  check "fd $n: ended by itself" same "$status" 0
  check "fd $n: refused or not found" grep -qE "^($refused|exit status 2)\$" "$out"
  check "fd $n: nothing run" not stub_ran
  check "fd $n: no password" not_contains "$out" "$expected_password"
done
end

begin closed_standard_input_stays_closed_for_the_shell
# A caller that closed standard input: /dev/stdin can't be opened, by the
# shell alone or under the tool, and the tool reports it.
bare=$(/bin/sh -c ': </dev/stdin' 2>&1 <&-)
run closed_stdin "$root/app" ./sqlimport -path /dev/stdin <&-
check "the shell's own failure, reported twice" same "$(tail -n 6 "$out")" "$bare

exit status 2
$bare

exit status 2"
check "client not run" not stub_ran
# Any other script is imported as before, from descriptor 0.
run closed_stdin_file "$root/app" ./sqlimport <&-
check "a file: imported" same "$(cat "$out")" "$default_echo"
check "a file: on 0, the option file on 3" same "$(cat "$rec/client.fds")" \
  "0:$root/app/1.sql 1:pipe 2:pipe 3:/memfd:sqlimport-options (deleted) "
end

summary
