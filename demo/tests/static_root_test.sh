#!/usr/bin/env bash
# The static program in a root that holds nothing else: a static /bin/sh
# (busybox-static), a static stand-in client (static_client.cpp) as
# /bin/mysql and the program, with /proc mounted and /dev/fd and /dev/null
# present, entered with chroot. That is what a container image without a
# package manager or utf8proc gives it. The runs need root (chroot, mount)
# and busybox-static; without them only the file itself is checked, and the
# test counts as skipped, with the reason.
#
#   static_root_test.sh STATIC_SQLIMPORT STATIC_CLIENT
set -uo pipefail

tool=$(realpath "${1:-}")
client=$(realpath "${2:-}")
if [ ! -x "$tool" ] || [ ! -x "$client" ]; then
  echo "usage: $0 STATIC_SQLIMPORT STATIC_CLIENT"
  exit 2
fi
here=$(dirname "$(realpath "$0")")
# shellcheck source=/dev/null
source "$here/harness.sh"
# shellcheck source=/dev/null
source "$here/echo_line.sh"
close_strays

root=$(mktemp -d)
jail=$root/jail
mounted=()
cleanup() {
  local target
  for target in "${mounted[@]}"; do umount "$target" || return; done
  rm -rf "$root"
}
trap cleanup EXIT

begin "the file is static and hardened"
check "file does not call it a static PIE" \
  contains <(file -b "$tool") "static-pie linked"
headers=$(readelf -lhdW "$tool")
check "it asks for a program interpreter" not grep -q 'INTERP' <<<"$headers"
check "it needs a shared library" not grep -q '(NEEDED)' <<<"$headers"
check "it is not position-independent" grep -q 'Flags: .*PIE' <<<"$headers"
check "its relocations are not read-only after start" \
  grep -q 'GNU_RELRO' <<<"$headers"
check "it does not bind at start" grep -q 'BIND_NOW' <<<"$headers"
symbols=$(nm "$tool" 2>/dev/null)
check "no stack protector" grep -q ' __stack_chk_fail$' <<<"$symbols"
check "no fortified call" grep -qE ' __[a-z]+_chk$' <<<"$symbols"
end

# The rest needs root and a static shell; without them it is skipped (after
# the case above has counted).
skip() {
  summary || exit 1
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "chroot and mounting /proc need root"
busybox=/bin/busybox
[[ "$(file -b "$busybox" 2>/dev/null)" == *"statically linked"* ]] ||
  skip "no static $busybox (Debian: busybox-static)"
chroot=$(command -v chroot) || skip "no chroot here"

mkdir -p "$jail"/{bin,proc,dev,record}
cp "$busybox" "$jail/bin/sh"
cp "$client" "$jail/bin/mysql"
cp "$tool" "$jail/bin/sqlimport"
ln -s /proc/self/fd "$jail/dev/fd"
: >"$jail/dev/null"
# Unmounted in reverse order on the way out, before anything is removed.
mount --bind /dev/null "$jail/dev/null" || skip "cannot bind-mount /dev/null"
mounted=("$jail/dev/null")
mount -t proc proc "$jail/proc" || skip "cannot mount /proc here"
mounted=("$jail/proc" "${mounted[@]}")
printf 'CREATE TABLE t (id INT);\n' >"$jail/load.sql"

# run_in_root [VAR=VALUE...]: the program with a password, a database and
# the script, in the root, with only the environment given; its output goes
# to $case_dir/out.
# shellcheck disable=SC2154 # $case_dir is set by begin (harness.sh)
run_in_root() {
  rm -f "$jail"/record/*
  timeout 60 env -i PATH=/bin "$@" "$chroot" "$jail" /bin/sqlimport \
    -p S3cret -database App -path /load.sql >"$case_dir/out" 2>"$case_dir/err"
}
record() { tr '\0' '\n' 2>/dev/null <"$jail/record/$1"; }
echo_line=$(expected_echo_line 3 3306 localhost root app /load.sql)

begin "an import in the empty root"
run_in_root
check "the program did not end with 0" same "$?" 0
check "the output is not the echo line alone" same "$(cat "$case_dir/out")" \
  "$echo_line"
check "the client got other arguments" same "$(record args)" \
  "$(printf '%s\n' --defaults-extra-file=/dev/fd/3 -P 3306 -h localhost \
    -uroot --database=app)"
check "the client did not read the password from /dev/fd/3" \
  grep -qx 'password="s3cret"' "$jail/record/options"
check "the client did not get the script" cmp -s "$jail/load.sql" \
  "$jail/record/stdin"
end

begin "a failing client in the empty root"
run_in_root STANDIN_EXIT=3
check "the program did not end with 0" same "$?" 0
check "the report is not the echo line and the status, twice" \
  same "$(cat "$case_dir/out")" \
  "$(printf '%s\n\nexit status 3\n\nexit status 3' "$echo_line")"
end

summary
