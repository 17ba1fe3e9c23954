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

@test "the deploy step tries again only while nothing ran and fails with the report" {
  local step
  step=$(example deploy)
  [[ $step == *"sleep 10"* ]] || fail "the step's wait changed: $step"
  step=${step/sleep 10/sleep 0}
  echo "CREATE TABLE t (n INT); INSERT INTO t VALUES (1);" >schema.sql
  run --separate-stderr clean setsid -w sh -c "$step"
  assert_success
  assert_output "schema loaded"

  # A failed statement: no second try, the report.
  printf 'CREATE TABLE u (n INT);\nSELEKT 1;\n' >schema.sql
  run --separate-stderr clean setsid -w sh -c "$step"
  assert_failure 1
  assert_output ""
  assert_equal "$(grep -c '^exit status 1$' <<<"$stderr")" 2
  assert_equal "$(query "SHOW TABLES FROM app LIKE 'u'")" u

  # The server not there yet for the first two tries: nothing ran, so
  # the step tries again, and loads.
  printf 'CREATE TABLE v (n INT);\n' >schema.sql
  cat >"$case_dir/bin/sqlimport" <<EOF
#!/bin/sh
echo try >>"$case_dir/tries"
port=$SANDBOX_PORT
[ "\$(wc -l <"$case_dir/tries")" -gt 2 ] || port=1
exec "$tool" "\$@" -h 127.0.0.1 -port "\$port"
EOF
  run --separate-stderr clean setsid -w sh -c "$step"
  assert_success
  assert_equal "$(wc -l <"$case_dir/tries")" 3
  assert_equal "$(query "SHOW TABLES FROM app LIKE 'v'")" v

  # A tool killed outright, after its first line or before it.
  for dies in 'echo "mysql -P ..."; kill -KILL $$' 'kill -KILL $$'; do
    printf '#!/bin/sh\n%s\n' "$dies" >"$case_dir/bin/sqlimport"
    run --separate-stderr clean setsid -w sh -c "$step"
    assert_failure 1
  done
}

# For callers that keep status 0: the README's check of the output.
@test "the readmes check of the output fails with the report" {
  local step
  # shellcheck disable=SC2016 # sed's, not the shell's
  step=$(sed -n '/^if out=\$(sqlimport/,/^fi$/p' "$readme")
  [ -n "$step" ] || fail "the README has no check"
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

  for dies in 'echo "mysql -P ..."; kill -KILL $$' 'kill -KILL $$'; do
    printf '#!/bin/sh\n%s\n' "$dies" >"$case_dir/bin/sqlimport"
    run --separate-stderr clean setsid -w sh -c "$step"
    assert_failure 1
  done
}

# As cron runs a job: the crontab's variables and little else in the
# environment, sh -c, no terminal. The crontab's /usr/local/bin, where a
# build from source puts the tool, is the folder of the tool under test.
@test "the cron lines find the tool and mail nothing after a success and the report after a failure" {
  local crontab command
  crontab=$(example cron | here)
  local -a environment=(HOME="$HOME" LOGNAME="$(id -un)" SHELL=/bin/sh)
  while IFS= read -r line; do
    if [[ $line =~ ^[A-Z_]+= ]]; then
      environment+=("${line//\/usr\/local\/bin/$case_dir/bin}")
    elif [[ $line =~ ^([^ ]+ ){5}(.*)$ ]]; then
      command=${BASH_REMATCH[2]}
    else
      fail "not a crontab line: $line"
    fi
  done <<<"$crontab"
  [ -n "${command:-}" ] || fail "no job in the crontab: $crontab"
  # cron turns an unescaped % into a newline.
  [[ $command != *%* ]] || fail "a % in the cron line: $command"
  cron() { env -i "${environment[@]}" setsid -w /bin/sh -c "$command"; }

  echo "CREATE TABLE t (n INT); INSERT INTO t VALUES (1);" >nightly.sql
  run clean cron
  assert_success
  assert_output ""
  assert_equal "$(query "SELECT n FROM app.t")" 1

  echo "INSERT INTO no_such_table VALUES (1);" >nightly.sql
  run clean cron
  assert_equal "$(grep -c "^ERROR 1146 (42S02) at line 1: Table 'app.no_such_table' doesn't exist$" <<<"$output")" 2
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
@test "the systemd unit fails with the import and its stop cancels the statement as killmode mixed does" {
  local unit exec stop_sec deadline left
  unit=$(example systemd)
  grep -qx 'KillMode=mixed' <<<"$unit" || fail "the unit does not set KillMode=mixed"
  stop_sec=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' <<<"$unit")
  [ -n "$stop_sec" ] || fail "the unit gives no TimeoutStopSec= in seconds"
  exec=$(sed -n 's|^ExecStart=/usr/bin/sqlimport ||p' <<<"$unit" | here)
  # The unit's environment (systemd takes Environment= unquoted here).
  while IFS= read -r assignment; do
    export "${assignment?}"
  done < <(sed -n 's/^Environment=//p' <<<"$unit")
  eval "set -- $exec"
  # A failed import fails the unit; a good one does not.
  echo "INSERT INTO no_such_table VALUES (1);" >nightly.sql
  run clean setsid -w sqlimport "$@"
  assert_failure 1
  echo "CREATE TABLE u (n INT);" >nightly.sql
  run clean setsid -w sqlimport "$@"
  assert_success

  slow_script nightly.sql
  # A service has no terminal and a session of its own; the unit's
  # processes are those that carry the mark.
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

@test "the ci step passes a success and fails on a failure and with 124 when the time runs out" {
  local step
  step=$(example ci)
  # As a runner runs a step: sh -e, no terminal; the status noted on exit.
  ci() {
    setsid -w sh -e -c "trap 'echo \$? >status' EXIT
$1"
  }
  echo "CREATE TABLE t (n INT); INSERT INTO t VALUES (1);" >fixtures.sql
  run clean ci "$step"
  assert_success
  one_line "'fixtures.sql'"
  assert_equal "$(cat status)" 0

  echo "INSERT INTO no_such_table VALUES (1);" >fixtures.sql
  run clean ci "$step"
  assert_failure 1
  assert_equal "$(grep -c '^exit status 1$' <<<"$output")" 2

  # Out of time: five minutes would be long for a test; 3 s is enough.
  [[ $step == *"timeout 5m "* ]] || fail "the step's timeout changed: $step"
  query "DROP DATABASE app; CREATE DATABASE app" >/dev/null
  slow_script fixtures.sql
  run clean ci "${step/timeout 5m /timeout 3 }"
  assert_failure 124
  assert_equal "$(cat status)" 124
  printf '%s\n' "$output" >report
  stopped_report report
  wait_for 60 eval '! running'
  [ "$(query "SELECT COUNT(*) FROM information_schema.tables
    WHERE table_schema = 'app' AND table_name = 't'")" = 1 ] &&
    [ "$(query "SELECT COUNT(*) FROM app.t")" -gt 0 ] ||
    skip "the machine was too busy: the time ran out before the long statement began"
  cancelled
}

@test "the compressed dump loads and a cut one runs nothing" {
  local line
  line=$(example compressed)
  {
    echo "CREATE TABLE t (n INT);"
    seq 1 20000 | sed 's/.*/INSERT INTO t VALUES (&);/'
  } | gzip -9 >dump.sql.gz
  run clean setsid -w sh -c "$line"
  assert_success
  one_line "--database='app'"
  assert_equal "$(query "SELECT COUNT(*) FROM app.t")" 20000

  query "DROP DATABASE app; CREATE DATABASE app" >/dev/null
  head -c "$(($(stat -c %s dump.sql.gz) / 2))" dump.sql.gz >cut.gz
  mv cut.gz dump.sql.gz
  run clean setsid -w sh -c "$line"
  assert_line "dump.sql.gz: unexpected end of compressed data after $(grouped "$(stat -c %s dump.sql.gz)") bytes"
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
  local name shown line command
  (exec 3<>/dev/tcp/127.0.0.1/3307) 2>/dev/null &&
    skip "port 3307 is taken here, and the manual's unreachable server is on it"
  for name in "missing file" unreachable; do
    shown=$(example "$name")
    # Each "$ " line in turn, in an empty folder; the tool's is the last.
    mkdir "$case_dir/$name" && cd "$case_dir/$name" || fail "no folder"
    while IFS= read -r line; do
      [[ $line == '$ '* ]] || break
      command=${line#'$ '}
      shown=$(tail -n +2 <<<"$shown")
      [[ $command == 'sqlimport '* ]] || { sh -c "$command" </dev/null; continue; }
      eval "set -- ${command#'sqlimport '}"
      run clean setsid -w "$tool" "$@" -p '' </dev/null
    done <<<"$shown"
    [[ ${command:-} == 'sqlimport '* ]] || fail "$name: no command line"
    assert_equal "$output" "$shown"
  done
}
