#!/usr/bin/env bats
# The manual's examples, run as written against a real MariaDB server: the
# deploy step (the README's own check), the cron line, the systemd unit and
# its stop, the CI step, the compressed dump, load.sh, and the reports the
# manual shows. Each is read from doc/sqlimport.1.scd, the literal block
# after its "; example: NAME" or "; output: NAME" comment, so the test runs
# what the page says. Two things are supplied: `sqlimport` on PATH is the
# binary under test pointed at the test server (appended -h and -port win,
# as the last occurrence of an option does), and the examples' /srv/app/
# is the case's folder.
#
# The server comes from SANDBOX_PORT and SANDBOX_CNF, as for the
# integration cases; without them every case is skipped with the reason,
# except under CI=true.
# shellcheck disable=SC2154 # case_dir, tool, mark: see harness.bash

password=app-secret-6631

setup() {
  load harness
  need_server
  start_case
  manual=$BATS_TEST_DIRNAME/../../doc/sqlimport.1.scd
  readme=$BATS_TEST_DIRNAME/../../README.md
  # The examples' user, with its password where they keep it.
  query "CREATE USER IF NOT EXISTS 'app'@'localhost' IDENTIFIED BY '$password';
    CREATE USER IF NOT EXISTS 'app'@'127.0.0.1' IDENTIFIED BY '$password';
    GRANT ALL ON app.* TO 'app'@'localhost';
    GRANT ALL ON app.* TO 'app'@'127.0.0.1'" >/dev/null
  query "DROP DATABASE IF EXISTS app; CREATE DATABASE app" >/dev/null
  mkdir -m 700 "$case_dir/home" "$case_dir/bin"
  printf '[client]\npassword=%s\n' "$password" >"$case_dir/home/.my.cnf"
  chmod 600 "$case_dir/home/.my.cnf"
  printf '#!/bin/sh\nexec "%s" "$@" -h 127.0.0.1 -port "%s"\n' "$tool" \
    "$SANDBOX_PORT" >"$case_dir/bin/sqlimport"
  chmod 755 "$case_dir/bin/sqlimport"
  export HOME=$case_dir/home PATH=$case_dir/bin:$PATH
  cd "$case_dir" || fail "no folder for the case"
}

teardown() {
  if [ -n "${case_dir:-}" ]; then end_case; fi
}

query() {
  mariadb --defaults-file="$SANDBOX_CNF" -N -B -e "$1" || fail "query failed: $1"
}

# example NAME: the literal block after "; example: NAME" (or "; output:
# NAME") in the manual, as it renders: scdoc doubles a backslash there.
example() {
  awk -v name="$1" '
    $0 == "; example: " name || $0 == "; output: " name { found = 1; next }
    found && /^```$/ { if (inside) exit; inside = 1; next }
    inside { print }' "$manual" | sed 's/\\\\/\\/g' >"$case_dir/example"
  [ -s "$case_dir/example" ] || fail "the manual has no example \"$1\""
  cat "$case_dir/example"
}

# The examples' paths in the case's folder.
here() { sed "s|/srv/app/|$case_dir/|g"; }

# A script with a statement that runs long enough to be seen and stopped;
# `cancelled` holds when it did not land and no longer runs.
slow_script() {
  printf 'CREATE TABLE t (n INT);\nINSERT INTO t VALUES (1);\nINSERT INTO t SELECT 11 + SLEEP(%s);\n' \
    "${2:-30}" >"$1"
}
running() {
  [ "$(query "SELECT COUNT(*) FROM information_schema.processlist
    WHERE db = 'app' AND info LIKE 'INSERT INTO t SELECT 11%'
    AND id <> CONNECTION_ID()")" -gt 0 ]
}
cancelled() {
  wait_for 60 eval '! running'
  assert_equal "$(query "SELECT GROUP_CONCAT(n ORDER BY n) FROM app.t")" 1
}
# The output of `run` is a success's: the echo line alone, ending in TAIL.
one_line() {
  assert_equal "${#lines[@]}" 1
  [[ ${lines[0]} == "mysql "*"$1" ]] || fail "not the echo line: ${lines[0]}"
}
stopped_report() { # FILE: the report of a stop by SIGTERM, whole and twice
  assert_equal "$(grep -c '^signal: terminated$' "$1")" 2
  lacks "$1" "may still complete"
}

@test "the deploy step is the readmes check and fails with the report" {
  local step
  step=$(example deploy)
  # The same block in the README.
  # shellcheck disable=SC2016 # sed's, not the shell's
  assert_equal "$(sed -n '/^if out=\$(sqlimport/,/^fi$/p' "$readme")" "$step"

  echo "CREATE TABLE t (n INT); INSERT INTO t VALUES (1);" >schema.sql
  run --separate-stderr clean setsid -w sh -c "$step"
  assert_success
  assert_output "schema loaded"

  printf 'CREATE TABLE u (n INT);\nSELEKT 1;\n' >schema.sql
  run --separate-stderr clean setsid -w sh -c "$step"
  assert_failure 1
  assert_output ""
  [[ $stderr == "import failed:"$'\n'"mysql "* ]] || fail "no report: $stderr"
  assert_equal "$(grep -c '^exit status 1$' <<<"$stderr")" 2

  # A tool killed outright, after its first line or before it.
  for dies in 'echo "mysql -P ..."; kill -KILL $$' 'kill -KILL $$'; do
    printf '#!/bin/sh\n%s\n' "$dies" >"$case_dir/bin/sqlimport"
    run --separate-stderr clean setsid -w sh -c "$step"
    assert_failure 1
  done
}

@test "the cron line mails nothing after a success and the report after a failure" {
  local line command
  line=$(example cron)
  [[ $line =~ ^([^ ]+ ){5}(.*)$ ]] || fail "not a crontab line: $line"
  command=${BASH_REMATCH[2]}
  # cron turns an unescaped % into a newline.
  [[ $command != *%* ]] || fail "a % in the cron line: $command"
  command=$(here <<<"$command")

  echo "CREATE TABLE t (n INT); INSERT INTO t VALUES (1);" >nightly.sql
  run clean setsid -w sh -c "$command"
  assert_success
  assert_output ""
  assert_equal "$(query "SELECT n FROM app.t")" 1

  echo "INSERT INTO no_such_table VALUES (1);" >nightly.sql
  run clean setsid -w sh -c "$command"
  assert_equal "$(grep -c "^ERROR 1146 (42S02) at line 1: Table 'app.no_such_table' doesn't exist$" <<<"$output")" 2
  refute_line --regexp '^mysql '
}

@test "the systemd unit passes systemd-analyze verify" {
  command -v systemd-analyze >/dev/null ||
    skip "systemd-analyze is not installed (Debian: systemd), so the unit is not verified"
  # verify wants the program where ExecStart= says: the one under test.
  example systemd | sed "s|^ExecStart=/usr/bin/sqlimport |ExecStart=$tool |" \
    >"$case_dir/app-import.service"
  run systemd-analyze verify "$case_dir/app-import.service"
  assert_success
  assert_output "" # verify only warns about an unknown key or value
}

# As systemd stops the unit under KillMode=mixed: SIGTERM to the main
# process, the tool, alone; SIGKILL to every process of the unit still
# there TimeoutStopSec= later. The tool's stop must be over by then.
@test "the systemd units stop cancels the statement as killmode mixed does" {
  local unit exec stop_sec deadline left
  unit=$(example systemd)
  grep -qx 'KillMode=mixed' <<<"$unit" || fail "the unit does not set KillMode=mixed"
  stop_sec=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' <<<"$unit")
  [ -n "$stop_sec" ] || fail "the unit gives no TimeoutStopSec= in seconds"
  exec=$(sed -n 's|^ExecStart=/usr/bin/sqlimport ||p' <<<"$unit" | here)
  slow_script nightly.sql
  # A service has no terminal and a session of its own; the unit's
  # processes are those that carry the mark.
  eval "set -- $exec"
  STUB_MARK=$mark clean_bg setsid sqlimport "$@" >"$case_dir/out"
  wait_for 60 running
  kill -TERM "$bg_pid"
  deadline=$(($(now_ms) + stop_sec * 1000))
  while job_left && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.1; done
  left=$(job_pids)
  if [ -n "$left" ]; then xargs kill -KILL <<<"$left" 2>/dev/null || true; fi
  wait_bg
  [ -z "$left" ] || fail "still there at TimeoutStopSec=$stop_sec: $left"
  assert_equal "$status" 143
  stopped_report "$case_dir/out"
  cancelled
}

@test "the ci step passes a success and fails with 124 when the time runs out" {
  local step
  step=$(example ci)
  # As a runner runs a step: sh -e, no terminal; the status noted on exit.
  ci() {
    setsid -w sh -e -c "trap 'echo \$status >status' EXIT
$1"
  }
  echo "CREATE TABLE t (n INT); INSERT INTO t VALUES (1);" >fixtures.sql
  run clean ci "$step"
  assert_success
  one_line "'fixtures.sql'"
  assert_equal "$(cat status)" 0

  # Out of time: five minutes would be long for a test; 3 s is enough.
  [[ $step == *"timeout 5m "* ]] || fail "the step's timeout changed: $step"
  query "DROP DATABASE app; CREATE DATABASE app" >/dev/null
  slow_script fixtures.sql
  run clean ci "${step/timeout 5m /timeout 3 }"
  assert_failure 1
  assert_equal "$(cat status)" 124
  stopped_report report
  wait_for 60 eval '! running'
  [ "$(query "SELECT COUNT(*) FROM information_schema.tables
    WHERE table_schema = 'app' AND table_name = 't'")" = 1 ] &&
    [ "$(query "SELECT COUNT(*) FROM app.t")" -gt 0 ] ||
    skip "the machine was too busy: the time ran out before the long statement began"
  cancelled
}

@test "the compressed dump loads and gzip -t stops a cut one" {
  local line
  line=$(example compressed)
  {
    echo "CREATE TABLE t (n INT);"
    seq 1 20000 | sed 's/.*/INSERT INTO t VALUES (&);/'
  } | gzip -9 >dump.sql.gz
  run clean setsid -w sh -c "$line"
  assert_success
  one_line "'/dev/stdin'"
  assert_equal "$(query "SELECT COUNT(*) FROM app.t")" 20000

  query "DROP DATABASE app; CREATE DATABASE app" >/dev/null
  head -c "$(($(stat -c %s dump.sql.gz) / 2))" dump.sql.gz >cut.gz
  mv cut.gz dump.sql.gz
  run clean setsid -w sh -c "$line"
  assert_failure
  refute_line --regexp '^mysql '
  assert_equal "$(query "SHOW TABLES FROM app")" ""
}

@test "the loader script passes a stop on as sigterm and fails unless the import worked" {
  # shellcheck disable=SC2094 # the name of the example, not of the file
  example load.sh | sed "s|/tmp/report|$case_dir/report|g" >load.sh
  echo "CREATE TABLE u (n INT);" >ok.sql
  run clean setsid -w sh load.sh -u app -database app -path ok.sql
  assert_success
  one_line "'ok.sql'"

  slow_script slow.sql
  clean_bg setsid sh load.sh -u app -database app -path slow.sql >"$case_dir/out"
  wait_for 60 running
  kill -TERM "$bg_pid"
  wait_bg
  assert_equal "$status" 1
  stopped_report "$case_dir/out"
  cancelled
}

# Why the manual says TERM: the background job of a script starts with
# SIGINT ignored, and the tool keeps it ignored, so the import runs on.
@test "a scripts kill -int leaves the import running" {
  slow_script slow.sql 2
  # shellcheck disable=SC2016 # for the inner shell
  clean_bg setsid sh -c 'sqlimport -u app -database app -path slow.sql >report &
    tool=$!
    while [ ! -e go ]; do sleep 0.05; done
    kill -INT "$tool"
    wait "$tool"'
  wait_for 60 running
  touch go
  wait_bg
  assert_equal "$status" 0
  assert_equal "$(wc -l <report)" 1
  assert_equal "$(query "SELECT GROUP_CONCAT(n ORDER BY n) FROM app.t")" 1,11
}

# The reports the manual shows, as the tool prints them with no password
# passed (a build without one; here -p '' with no terminal does the same)
# and dash as /bin/sh.
@test "the manuals missing file and unreachable server reports are the tools" {
  [ "$(readlink -f /bin/sh)" = /usr/bin/dash ] ||
    skip "/bin/sh is not dash, whose words the manual shows"
  local name shown command
  (exec 3<>/dev/tcp/127.0.0.1/3307) 2>/dev/null &&
    skip "port 3307 is taken here, and the manual's unreachable server is on it"
  echo "SELECT 1;" >dump.sql
  for name in "missing file" unreachable; do
    shown=$(example "$name")
    command=$(head -n 1 <<<"$shown")
    [[ $command == '$ sqlimport '* ]] || fail "$name: no command line: $command"
    eval "set -- ${command#'$ sqlimport '}"
    run clean setsid -w "$tool" "$@" -p ''
    assert_equal "$output" "$(tail -n +2 <<<"$shown")"
  done
}
