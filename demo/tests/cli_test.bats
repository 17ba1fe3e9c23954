#!/usr/bin/env bats
# Black-box tests of the sqlimport binary: each case runs it the way a user
# would, with the recording stand-in `mysql` (standin/mysql) first on PATH,
# which behaves as the case tells it through the environment.
# shellcheck disable=SC2154 # case_dir, tool, status: see harness.bash

setup() {
  load harness
  start_case
  with_standin
  # shellcheck source=/dev/null
  source "$BATS_TEST_DIRNAME/echo_line.sh"
  app=$case_dir/app
  work=$case_dir/work
  mkdir "$app" "$work"
  cp "$tool" "$app/sqlimport"
  echo 'select 1;' >"$app/1.sql"
  echo 'select 2;' >"$work/1.sql"
  expected_password=${SQLIMPORT_EXPECTED_PASSWORD-kelp840297}
  default_echo=$(expected_echo_line 3 3306 localhost root test "$app/1.sql")
  runs=0
}

teardown() { end_case; }

# import_in DIR COMMAND...: runs COMMAND in DIR; every run has records of its
# own. The tool's output lands in $out, its status in $status, the
# stand-in's record in $rec.
import_in() {
  local dir=$1
  shift
  runs=$((runs + 1))
  rec=$case_dir/run$runs/record
  out=$case_dir/run$runs/out
  mkdir -p "$case_dir/run$runs"
  status=0
  (cd "$dir" && STUB_RECORD=$rec clean "$@" >"$out") || status=$?
}

# The stand-in's arguments as one line, each one quoted.
args_of() {
  local -a args
  mapfile -d '' args <"$rec/args"
  printf '%q ' "${args[@]}"
}
echo_line() { head -n 1 "$out"; }
stub_ran() { [ -e "$rec/args" ]; }

# report CAPTURED ERROR: what a failed default run prints, the report twice.
report() {
  printf '%s\n%s\n%s\n%s\n%s' "$default_echo" "$1" "$2" "$1" "$2"
}

@test "defaults reach the client" {
  import_in "$app" ./sqlimport
  assert_equal "$status" 0
  assert_equal "$(cat "$out")" "$default_echo"
  assert_equal "$(args_of)" "--defaults-extra-file=/dev/fd/3 -P 3306 -h localhost -uroot --database=test "
  assert_equal "$(cat "$rec/options")" "$(printf '[client]\npassword="%s"' "$expected_password")"
  assert_equal "$(cat "$rec/stdin")" "select 1;"
}

@test "outcome decides what follows the echo line" {
  STUB_OUTPUT='a\tb\n1\t2\n' import_in "$app" ./sqlimport
  assert_equal "$(cat "$out")" "$default_echo"  # success: the echo line alone
  STUB_OUTPUT='ERROR 1064 (42000) at line 3: bad\nsecond line\n' STUB_EXIT=1 \
    import_in "$app" ./sqlimport
  assert_equal "$status" 0
  assert_equal "$(cat "$out")" \
    "$(report $'ERROR 1064 (42000) at line 3: bad\nsecond line\n' 'exit status 1')"
  STUB_EXIT=7 import_in "$app" ./sqlimport
  assert_equal "$(cat "$out")" "$(report '' 'exit status 7')"
  mkdir "$case_dir/empty"
  import_in "$app" env PATH="$case_dir/empty" ./sqlimport
  assert_equal "$status" 0
  assert_equal "$(cat "$out")" \
    "$(report $'/bin/sh: 1: mysql: not found\n' 'exit status 127')"
}

# MariaDB's client names the line of every error it gives once it has read
# the script; one that gives an error at no line after reading some of it
# (as the stand-in does here) may have run statements, and the client's
# read position, looked at while it lived, says that it read.
@test "an error at no line after the client read the script is no sign that nothing ran" {
  # Sourced by the stand-in once it has read the script and printed its
  # error: it stays until the tool has made 20 more reads, among them looks
  # at the job's processes.
  cat >"$case_dir/client.sh" <<'CLIENT'
watcher=$(awk '/^PPid:/ { print $2 }' /proc/$PPID/status)
tool=$(awk '/^PPid:/ { print $2 }' /proc/$watcher/status)
reads() { awk '/^syscr:/ { print $2 }' /proc/$tool/io; }
until=$(($(reads) + 20))
while [ "$(reads)" -lt "$until" ]; do sleep 0.01; done
CLIENT
  local asked told
  export STUB_OUTPUT="ERROR 2002 (HY000): Can't connect to server\n" STUB_EXIT=1
  for asked in 1 ''; do
    STUB_DO=". '$case_dir/client.sh'" SQLIMPORT_EXIT_STATUS=$asked \
      import_in "$app" ./sqlimport
    told=$status
    assert_equal "${asked:-unset}: $told" "${asked:-unset}: $([ -n "$asked" ] && echo 3 || echo 0)"
    assert_equal "$(sed -n 2p "$out")" "ERROR 2002 (HY000): Can't connect to server"
  done
  # The same error from a client that read nothing: nothing ran.
  status=0
  (cd "$app" && SQLIMPORT_EXIT_STATUS=1 clean ./sqlimport >"$case_dir/unread") || status=$?
  assert_equal "$status" 2
}

@test "missing script" {
  import_in "$app" ./sqlimport -path "$case_dir/none.sql"
  assert_equal "$(sed -n 2,4p "$out")" "/bin/sh: 1: cannot open $case_dir/none.sql: No such file

exit status 2"
  refute stub_ran
}

@test "hostile values reach the client as one word each" {
  local bad=$'\xef\xbf\xbd' value expected
  # Literal on purpose: none of these may be expanded by anyone.
  # shellcheck disable=SC2016,SC1003
  for value in "a'b" 'a"b' '${home:-x}' '`touch pwned`' '$(touch pwned)' \
    'a;touch pwned' 'a b' $'a\nb' '| & > < * ~ -x' "'\\''" '\' \
    '-esystem touch pwned' '--tee=pwned'; do
    import_in "$work" "$app/sqlimport" -u "$value" -database "$value" \
      -h "$value" -port "$value"
    expected=$(printf '%q ' -P "$value" -h "$value" "-u$value" "--database=$value")
    assert_equal "$(args_of)" "--defaults-extra-file=/dev/fd/3 $expected"
  done
  import_in "$work" "$app/sqlimport" -database $'\xff\xfeDB' -u $'\xc3'
  # Invalid bytes are lowered to U+FFFD.
  assert_equal "$(args_of)" \
    "$(printf '%q ' --defaults-extra-file=/dev/fd/3 -P 3306 -h localhost "-u$bad" "--database=$bad${bad}db")"
  [ ! -e "$work/pwned" ]  # nothing else ran
}

@test "hostile script path is opened literally" {
  local name="$work/it's a \$x;\`y\` \"z\".sql"
  echo 'select 3;' >"$name"
  import_in "$work" "$app/sqlimport" -path "$name"
  assert_equal "$(cat "$rec/stdin")" "select 3;"
}

@test "password stays off every argument list" {
  local who
  import_in "$app" ./sqlimport -P 'MySecret Pw'
  assert_equal "$(cat "$out")" "$default_echo"
  holds "$rec/options" 'password="mysecret pw"'  # lowered
  for who in tool watcher shell client; do lacks "$rec/$who.cmdline" "ecret"; done
  holds "$rec/tool.cmdline" "-P xxxxxxxxxxx "
  import_in "$app" ./sqlimport
  for who in tool watcher shell client; do
    lacks "$rec/$who.cmdline" "$expected_password"
  done
}

@test "empty password without a terminal passes no password" {
  # No controlling terminal: a prompt would read the script as the password,
  # and a password of the tool's would beat the client's own sources.
  import_in "$app" setsid -w ./sqlimport -p '' -u ''
  assert_equal "$(cat "$out")" \
    "$(expected_echo_line none 3306 localhost '' test "$app/1.sql")"
  assert_equal "$(args_of)" "-P 3306 -h localhost -u --database=test "
  [ ! -e "$rec/options" ]
  assert_equal "$(cat "$rec/client.fds")" "0:$app/1.sql 1:pipe 2:pipe "
  assert_equal "$(cat "$rec/stdin")" "select 1;"
}

@test "password too long starts nothing" {
  import_in "$app" ./sqlimport -p "$(head -c 4000 /dev/zero | tr '\0' 'a')"
  assert_equal "$(tail -n 4 "$out")" "
password too long for an option file

password too long for an option file"
  refute stub_ran
}

@test "child gets the callers descriptors and signal state" {
  # Each run starts from the default signal state: whatever ignored a
  # signal on the way here (GNU parallel ignores SIGALRM) is not the case's.
  import_in "$app" env --default-signal ./sqlimport
  assert_equal "$(cat "$rec/client.fds")" \
    "0:$app/1.sql 1:pipe 2:pipe 3:/memfd:sqlimport-options (deleted) "
  assert_equal "$(cat "$rec/client.signals")" "SigBlk:	0000000000000000
SigIgn:	0000000000000000"
  # What the caller chose reaches the client as it is.
  # shellcheck disable=SC2016 # expanded by the inner shell
  import_in "$app" env --default-signal bash -c \
    'trap "" INT PIPE TERM; exec 7</dev/null 9>"$0/leak" ./sqlimport' "$case_dir"
  assert_equal "$(cat "$rec/client.fds")" \
    "0:$app/1.sql 1:pipe 2:pipe 3:/memfd:sqlimport-options (deleted) 7:/dev/null 9:$case_dir/leak "
  assert_equal "$(cat "$rec/client.signals")" "SigBlk:	0000000000000000
SigIgn:	0000000000005002"
}

@test "callers descriptors and standard input reach the client" {
  printf 'select 3;' >"$case_dir/mine.sql"
  # The caller's descriptor 3 stays the caller's: the option file moves up.
  # shellcheck disable=SC2016 # expanded by the inner shell
  import_in "$app" bash -c 'exec ./sqlimport -path /dev/fd/3 3<"$0"' "$case_dir/mine.sql"
  assert_equal "$(echo_line)" "$(expected_echo_line 4 3306 localhost root test /dev/fd/3)"
  assert_equal "$(cat "$rec/stdin")" "select 3;"
  holds "$rec/options" "password="
  import_in "$app" bash -c './sqlimport -path <(printf "select 4;")'
  assert_equal "$(cat "$rec/stdin")" "select 4;"
  import_in "$app" bash -c 'printf "select 5;" | ./sqlimport -path /dev/stdin'
  assert_equal "$(cat "$rec/stdin")" "select 5;"
}

@test "paths naming the tools own plumbing are refused" {
  local path
  for path in /dev/stdout /dev/stderr /dev/fd/1 /proc/self/fd/2 \
    /proc/thread-self/fd/1 /dev/fd/3; do
    import_in "$app" ./sqlimport -path "$path"
    assert_equal "$path: $(tail -n 4 "$out")" "$path: 
refused: the script path names the tool's own output or option file

refused: the script path names the tool's own output or option file"
    refute stub_ran
  done
}

@test "output survives a nonblocking standard output and a slow reader" {
  # perl-base is part of every Debian system. The reader starts late, so
  # the pipe is full when the tool writes the report.
  (cd "$app" && STUB_FLOOD_MIB=1 STUB_EXIT=1 clean perl -MFcntl -e \
    'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV' \
    ./sqlimport | { sleep 1; cat; } >"$case_dir/slow")
  assert_equal "$(grep -c FLOOD-TAIL "$case_dir/slow")" 2  # both copies
  assert_equal "$(tail -n 1 "$case_dir/slow")" "exit status 1"
}

@test "a file size limit fails the setup visibly" {
  (cd "$app" && ulimit -f 0 && STUB_RECORD=$case_dir/record clean ./sqlimport) |
    cat >"$case_dir/out"
  assert_equal "${PIPESTATUS[0]}" 0
  assert_equal "$(tail -n 4 "$case_dir/out")" "
File too large

File too large"
  [ ! -e "$case_dir/record" ]  # nothing run
}

# Where the default script is looked for.
@test "program directory" {
  local standin=$BATS_TEST_DIRNAME/standin
  mkdir -p "$case_dir/tools" "$case_dir/links" "$case_dir/a\\b"
  cp "$tool" "$case_dir/tools/sqlimport"
  cp "$tool" "$case_dir/a\\b/sqlimport"
  ln -s "$app/sqlimport" "$case_dir/links/imp"
  ln -s "$work" "$case_dir/worklink"
  script_of() { sed -n "s/.* < '\(.*\)'$/\1/p" "$out"; }

  import_in "$case_dir" ./tools/sqlimport
  assert_equal "$(script_of)" "$case_dir/tools/1.sql"
  import_in "$work" ../app/sqlimport
  assert_equal "$(script_of)" "$app/1.sql"
  import_in / "$app/sqlimport"
  assert_equal "$(script_of)" "$app/1.sql"
  # A bare name: the working directory.
  import_in "$work" env PATH="$standin:$app:/usr/bin:/bin" sqlimport
  assert_equal "$(script_of)" "$work/1.sql"
  # A symlink: the link's directory.
  import_in "$work" "$case_dir/links/imp"
  assert_equal "$(script_of)" "$case_dir/links/1.sql"
  # $PWD through a symlink.
  import_in "$case_dir/worklink" env PATH="$standin:$app:/usr/bin:/bin" sqlimport
  assert_equal "$(script_of)" "$case_dir/worklink/1.sql"
  # A backslash becomes a slash.
  import_in / "$case_dir/a\\b/sqlimport"
  assert_equal "$(script_of)" "$case_dir/a/b/1.sql"
  # An empty argument vector: the working directory.
  import_in "$work" "${EXEC_WITHOUT_ARGV:?}" "$app/sqlimport"
  assert_equal "$(script_of)" "$work/1.sql"
}

@test "removed working directory ends silently" {
  local asked want told
  for asked in '' 1; do
    want=0
    [ -z "$asked" ] || want=2
    mkdir "$case_dir/gone"
    told=0
    (cd "$case_dir/gone" && rmdir "$case_dir/gone" &&
      PATH="$BATS_TEST_DIRNAME/standin:$app:/usr/bin:/bin" \
        SQLIMPORT_EXIT_STATUS=$asked STUB_RECORD="$case_dir/record" \
        clean sqlimport -u x >"$case_dir/out") || told=$?
    assert_equal "$(cat "$case_dir/out")" ""
    [ ! -e "$case_dir/record" ] # nothing run
    # Asked, the status says so.
    assert_equal "${asked:-unasked}: $told" "${asked:-unasked}: $want"
  done
}

@test "help and version answer only as the one argument" {
  local option words args
  import_in "$app" ./sqlimport --help
  assert_equal "$status" 0
  assert_equal "$(head -n 1 "$out")" \
    "usage: sqlimport [-h HOST] [-port PORT] [-u USER] [-p PASSWORD]"
  for option in -h -port -u -p -database -path; do
    grep -qE "^  $option [A-Z]+ +.*default" "$out"  # each option, its default
  done
  assert_equal "$(tail -n 1 "$out")" "See sqlimport(1)."
  refute stub_ran
  import_in "$app" ./sqlimport --version
  assert_equal "$(cat "$out")" "sqlimport ${SQLIMPORT_EXPECTED_VERSION-}"
  refute stub_ran
  # Answered before the program directory is looked at.
  mkdir "$case_dir/gone"
  (cd "$case_dir/gone" && rmdir "$case_dir/gone" &&
    PATH="$app:/usr/bin:/bin" clean sqlimport --version >"$case_dir/gone.out")
  assert_equal "$(cat "$case_dir/gone.out")" "sqlimport ${SQLIMPORT_EXPECTED_VERSION-}"
  # Anywhere else they are unknown names, ignored as such: the import runs.
  for words in --HELP --Version '--help x' 'x --help' '--version --help' ' --help'; do
    if [ "$words" = ' --help' ]; then args=("$words"); else read -ra args <<<"$words"; fi
    import_in "$app" ./sqlimport "${args[@]}"
    assert stub_ran
    assert_equal "'$words': $(echo_line)" "'$words': $default_echo"
  done
  import_in "$app" ./sqlimport -database --help
  assert_equal "$(echo_line)" \
    "$(expected_echo_line 3 3306 localhost root --help "$app/1.sql")"
}

@test "flood keeps memory bounded and the tail" {
  local total=$(((64 << 20) + 11 + 1 + 11))
  # A sanitizer build would keep every freed buffer in its quarantine.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0 \
    STUB_FLOOD_MIB=64 STUB_EXIT=1 import_in "$app" \
    /usr/bin/time -f '%M' -o "$case_dir/rss" ./sqlimport
  assert_equal "$(sed -n 2p "$out")" "FLOOD-HEAD"
  holds "$out" "[sqlimport: $((total - (8 << 20))) bytes of output left out]"
  assert_equal "$(tail -n 3 "$out" | head -n 1)" "FLOOD-TAIL"
  echo "peak memory: $(cat "$case_dir/rss") KiB"
  [ "$(cat "$case_dir/rss")" -lt 32768 ]
}

refused="refused: the script path names the tool's own output or option file"

@test "capture named by any spelling is refused at once" {
  local spelling dir path
  # Each would have the client read its own output and wait for ever; the
  # time-out only ends a run that was not refused.
  for spelling in /:/dev//fd/1 /:/dev/fd//2 /:/dev/./stdout /:/dev/fd/./1 \
    /dev:stdout /dev:fd/1 /dev:./stderr /dev:fd//2 /tmp:../dev/fd/1 \
    /:/proc/self/./fd/1 /:/proc/thread-self//fd/2; do
    dir=${spelling%%:*} path=${spelling#*:}
    import_in "$dir" timeout 60 "$app/sqlimport" -path "$path"
    assert_equal "$path from $dir: $(tail -n 4 "$out")" "$path from $dir: 
$refused

$refused"
    refute stub_ran
  done
}

@test "no descriptor of the tool is read as the script" {
  local n
  # /proc/PID/fd/N of the tool itself (bash hands its pid on with exec):
  # the option file and the tool's pipes are refused, a number the tool has
  # not open fails to open; none shows the password or waits for ever.
  for n in 3 4 5 6 7 8 9 10 11; do
    # shellcheck disable=SC2016 # expanded by the inner shell
    import_in "$app" timeout 60 \
      bash -c 'exec "$0" -path "/proc/$$/fd/$1"' ./sqlimport "$n"
    assert_equal "fd $n: $status" "fd $n: 0"
    grep -qE "^($refused|exit status 2)$" "$out"
    refute stub_ran
    lacks "$out" "$expected_password"
  done
}

@test "closed standard input stays closed for the shell" {
  local bare
  # A caller that closed standard input: /dev/stdin can't be opened, by the
  # shell alone or under the tool, and the tool reports it.
  bare=$(/bin/sh -c ': </dev/stdin' 2>&1 <&-) || true
  import_in "$app" ./sqlimport -path /dev/stdin <&-
  assert_equal "$(tail -n 6 "$out")" "$bare

exit status 2
$bare

exit status 2"
  refute stub_ran
  # Any other script is imported as before, from descriptor 0.
  import_in "$app" ./sqlimport <&-
  assert_equal "$(cat "$out")" "$default_echo"
  assert_equal "$(cat "$rec/client.fds")" \
    "0:$app/1.sql 1:pipe 2:pipe 3:/memfd:sqlimport-options (deleted) "
}
