#!/usr/bin/env bats
# The static program in a root that holds nothing else: a static /bin/sh
# (busybox-static), a static stand-in client (static_client.cpp) as
# /bin/mysql and the program, with /proc mounted and /dev/fd and /dev/null
# present, entered with chroot. That is what a container image without a
# package manager or utf8proc gives it. The runs in the root need root
# (chroot, mount) and busybox-static, and are skipped with the reason
# without them; the file itself is checked for every user.
# The program is $STATIC_SQLIMPORT, the client $STATIC_CLIENT.
# shellcheck disable=SC2154 # case_dir: see harness.bash

setup() {
  load harness
  start_case
  tool=$(realpath "${STATIC_SQLIMPORT:?the static binary under test}")
  client=$(realpath "${STATIC_CLIENT:?the static stand-in client}")
  mounted=()
}

teardown() {
  local target
  # Unmounted before anything is removed; a folder that stays mounted stays.
  for target in "${mounted[@]}"; do umount "$target" || return; done
  end_case
}

# Builds the root in $jail, or skips the case with the reason.
enter_root() {
  [ "$(id -u)" = 0 ] || skip "chroot and mounting /proc need root"
  local busybox=/bin/busybox
  [[ "$(file -b "$busybox" 2>/dev/null)" == *"statically linked"* ]] ||
    skip "no static $busybox (Debian: busybox-static)"
  chroot=$(command -v chroot) || skip "no chroot here"
  jail=$case_dir/jail
  mkdir -p "$jail"/{bin,proc,dev,record}
  cp "$busybox" "$jail/bin/sh"
  cp "$client" "$jail/bin/mysql"
  cp "$tool" "$jail/bin/sqlimport"
  ln -s /proc/self/fd "$jail/dev/fd"
  : >"$jail/dev/null"
  mount --bind /dev/null "$jail/dev/null" || skip "cannot bind-mount /dev/null"
  mounted=("$jail/dev/null")
  mount -t proc proc "$jail/proc" || skip "cannot mount /proc here"
  mounted=("$jail/proc" "${mounted[@]}")
  printf 'CREATE TABLE t (id INT);\n' >"$jail/load.sql"
  # shellcheck source=/dev/null
  source "$BATS_TEST_DIRNAME/echo_line.sh"
  echo_line=$(expected_echo_line 3 3306 localhost root app /load.sql)
}

# run_in_root [VAR=VALUE...]: the program with a password, a database and
# the script, in the root, with only the environment given; sets $out and
# $status.
run_in_root() {
  status=0
  out=$(clean timeout 60 env -i PATH=/bin "$@" "$chroot" "$jail" \
    /bin/sqlimport -p S3cret -database App -path /load.sql) || status=$?
}
record() { tr '\0' '\n' 2>/dev/null <"$jail/record/$1"; }

@test "the file is static and hardened" {
  run file -b "$tool"
  assert_output --partial "static-pie linked"
  run readelf -lhdW "$tool"
  refute_output --partial "INTERP"
  refute_output --partial "(NEEDED)"
  assert_output --regexp "Flags: .*PIE"
  assert_output --partial "GNU_RELRO"
  assert_output --partial "BIND_NOW"
  # The stack protector and fortified calls, by their symbols.
  run nm "$tool"
  assert_output --regexp " __stack_chk_fail"$'\n'
  assert_output --regexp " __[a-z]+_chk"$'\n'
}

@test "an import in the empty root" {
  enter_root
  run_in_root
  assert_equal "$status" 0
  assert_equal "$out" "$echo_line"
  assert_equal "$(record args)" "$(printf '%s\n' \
    --defaults-extra-file=/dev/fd/3 -P 3306 -h localhost -uroot \
    --database=app)"
  # Read by the client through /dev/fd/3.
  holds "$jail/record/options" 'password="s3cret"'
  cmp "$jail/load.sql" "$jail/record/stdin"
}

@test "a failing client in the empty root" {
  enter_root
  run_in_root STANDIN_EXIT=3
  assert_equal "$status" 0
  assert_equal "$out" \
    "$(printf '%s\n\nexit status 3\n\nexit status 3' "$echo_line")"
}
