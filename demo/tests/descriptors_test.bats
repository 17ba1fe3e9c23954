#!/usr/bin/env bats
# The tool's own descriptors: whatever the caller left closed, and whether
# /dev/null exists or not, the option file and the pipes sit at 3 or above,
# where neither the capture nor the script can take their place. The
# recording stand-in `mysql` (standin/mysql) first on PATH.
# shellcheck disable=SC2154 # case_dir, tool, status: see harness.bash

setup() {
  load harness
  start_case
  with_standin
  # shellcheck source=/dev/null
  source "$BATS_TEST_DIRNAME/echo_line.sh"
  cd "$case_dir" || return 1
  printf 'select 1;\n' >1.sql
  record=$case_dir/record
  echo_line=$(expected_echo_line 3 3306 localhost root test "$case_dir/1.sql")
}

teardown() { end_case; }

# Sets $namespace to the command that enters a mount namespace of its own,
# or skips the case with the reason.
need_mount_namespace() {
  namespace=(unshare --mount)
  [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount)
  "${namespace[@]}" true 2>/dev/null ||
    skip "no mount namespace here (${namespace[*]} is refused)"
}

# without_null CLOSING ARGS...: the tool with ARGS, and the redirections
# CLOSING (such as '2>&-'), in a mount namespace whose /dev is an empty
# tmpfs but for /dev/fd and /dev/stdin: a root without /dev/null. Its
# output lands in $case_dir/out, its status in $status; a tool that hangs
# is ended after a minute.
without_null() {
  local closing=$1
  shift
  rm -rf "$record"
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  STUB_RECORD=$record clean timeout 60 "${namespace[@]}" sh -c '
    mount -t tmpfs tmpfs /dev && ln -s /proc/self/fd /dev/fd &&
      ln -s /proc/self/fd/0 /dev/stdin && [ ! -e /dev/null ] || exit 99
    closing=$1
    shift
    eval "exec \"\$@\" $closing"' sh "$closing" "$tool" -path "$case_dir/1.sql" \
    "$@" >"$case_dir/out" || status=$?
}

@test "closed standard descriptors in a root without dev null" {
  local closing
  need_mount_namespace
  # The client reads the option file from descriptor 3 and the script from
  # its standard input; whatever the tool put on 0-2 for itself is closed
  # for it.
  for closing in '<&-' '>&-' '2>&-' '>&- 2>&-' '<&- >&- 2>&-'; do
    without_null "$closing"
    assert_equal "$closing: $status" "$closing: 0"
    assert_equal "$(tr '\0' ' ' <"$record/args")" \
      "--defaults-extra-file=/dev/fd/3 -P 3306 -h localhost -uroot --database=test "
    holds "$record/options" 'password='
    cmp 1.sql "$record/stdin"
    assert_equal "$(cat "$record/client.fds")" \
      "0:$case_dir/1.sql 1:pipe 2:pipe 3:/memfd:sqlimport-options (deleted) "
    case " $closing" in
      *' >&-'*) assert_equal "$(cat out)" "" ;; # output closed
      *) assert_equal "$(cat out)" "$echo_line" ;;
    esac
  done
}

@test "a closed standard input stays closed without dev null" {
  local bare
  need_mount_namespace
  # /dev/stdin can't be opened, by the shell alone or under the tool.
  bare=$(/bin/sh -c ': </dev/stdin' 2>&1 <&-) || true
  without_null '<&-' -path /dev/stdin
  assert_equal "$status" 0
  assert_equal "$(tail -n 6 out)" "$bare

exit status 2
$bare

exit status 2"
  [ ! -e "$record" ]  # no client started
}
