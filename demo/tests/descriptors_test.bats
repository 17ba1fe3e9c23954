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
# in which a tmpfs can be mounted over /dev, or skips the case with the
# reason.
need_mount_namespace() {
  namespace=(unshare --mount)
  [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount)
  "${namespace[@]}" mount -t tmpfs tmpfs /dev 2>/dev/null ||
    skip "no mount namespace with /dev of its own here (${namespace[*]})"
}

# without_null CLOSING [COMMAND...]: the tool (through COMMAND, when given)
# with the redirections CLOSING (such as '2>&-'), in a mount namespace whose
# /dev is an empty tmpfs but for /dev/fd and /dev/stdin: a root without
# /dev/null. The script is 1.sql, or $script; the output lands in
# $case_dir/out, the status in $status; a tool that hangs is ended after a
# minute.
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
    eval "exec \"\$@\" $closing"' sh "$closing" "$@" "$tool" \
    -path "${script:-$case_dir/1.sql}" >"$case_dir/out" || status=$?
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
  script=/dev/stdin without_null '<&-'
  assert_equal "$status" 0
  assert_equal "$(tail -n 6 out)" "$bare

exit status 2
$bare

exit status 2"
  [ ! -e "$record" ]  # no client started
}

# import_with [COMMAND...] : runs the tool in $case_dir through COMMAND (a
# wrapper such as refuse_syscall, or none), with the stand-in running
# change.sh; sets $out and $status.
import_with() {
  rm -rf "$record"
  status=0
  out=$(STUB_RECORD=$record STUB_DO="sh $case_dir/change.sh" clean \
    "$@" "$tool" -path "$case_dir/1.sql") || status=$?
}

# Run by the stand-in client: tries to change the option file on descriptor
# 3 through the descriptor and through /proc, and records how each try went,
# the file's seals (F_GET_SEALS, only the four the tool sets) and the file as
# the client reads it afterwards.
write_change_script() {
  cat >change.sh <<'SCRIPT'
for how in '>&3' '>>/proc/self/fd/3' '>/proc/self/fd/3'; do
  if eval "printf 'user=intruder\n' $how" 2>/dev/null; then
    echo "$how: changed"
  else
    echo "$how: refused"
  fi
done >"$STUB_RECORD/changes"
perl -e 'open(my $f, "<&=3") or die; my $s = fcntl($f, 1034, 0);
  print defined $s ? $s & 15 : "F_GET_SEALS: $!"' >"$STUB_RECORD/seals"
cat /dev/fd/3 >"$STUB_RECORD/after"
SCRIPT
}

@test "the option file cannot be changed once written" {
  write_change_script
  import_with
  assert_equal "$status" 0
  assert_equal "$out" "$echo_line"
  assert_equal "$(cat "$record/changes")" ">&3: refused
>>/proc/self/fd/3: refused
>/proc/self/fd/3: refused"
  # F_SEAL_WRITE, F_SEAL_GROW, F_SEAL_SHRINK and F_SEAL_SEAL.
  assert_equal "$(cat "$record/seals")" 15
  cmp "$record/options" "$record/after"
  holds "$record/after" 'password='
}

@test "where sealing is refused the import goes on" {
  local refusal call args seals plain=1
  write_change_script
  # A memfd made without MFD_ALLOW_SEALING carries F_SEAL_SEAL alone, unless
  # the kernel makes every memfd sealable (vm.memfd_noexec).
  [ "$(cat /proc/sys/vm/memfd_noexec 2>/dev/null || echo 0)" = 0 ] || plain=15
  # F_ADD_SEALS (1033) on the option file refused; a sealable memfd
  # (MFD_CLOEXEC | MFD_ALLOW_SEALING) refused.
  for refusal in "fcntl 3,1033 0" "memfd_create ,3 $plain"; do
    read -r call args seals <<<"$refusal"
    import_with "${REFUSE_SYSCALL:?}" "$call" "$args"
    assert_equal "$refusal: $status" "$refusal: 0"
    assert_equal "$refusal: $out" "$refusal: $echo_line"
    holds "$record/options" 'password='
    assert_equal "$refusal: $(cat "$record/seals")" "$refusal: $seals"
  done
}

@test "a closed descriptor that cant be filled starts nothing" {
  need_mount_namespace
  # No /dev/null, and the placeholder (open with O_PATH | O_CLOEXEC) refused.
  without_null '2>&-' "${REFUSE_SYSCALL:?}" openat ,,0x280000
  assert_equal "$status" 0
  assert_equal "$(cat out)" "$(printf '%s\n\n%s\n\n%s' "$echo_line" \
    'Operation not permitted' 'Operation not permitted')"
  [ ! -e "$record" ] # no client started
}

# Sets `watcher` to the pid of the tool $1's watcher, if it has one now.
find_watcher() { watcher=$(pgrep -x sqlimport-stop -P "$1"); }

# Whether process $1 holds four descriptors now; notes in held-50.$2 any
# look that found descriptor 50.
holds_its_own() {
  ls "/proc/$1/fd" >"fds.$2" || return 1
  if grep -qx 50 "fds.$2"; then touch "held-50.$2"; fi
  [ "$(wc -l <"fds.$2")" -eq 4 ]
}

@test "the job's watcher holds none of the callers descriptors" {
  # The caller's descriptor 50 (a lock, the pipe a caller reads the output
  # from) is the shell's, never the watcher's, or `out=$(sqlimport ...)`
  # would wait for the watcher after a SIGKILL of the tool. Where
  # close_range() is refused (an old kernel, a seccomp profile), /proc is
  # read instead. The watcher keeps its two pipes to the tool, its signalfd
  # and the capture: four descriptors.
  local how watcher
  for how in plain refused; do
    rm -f started "held-50.$how"
    case $how in
      plain) set -- ;;
      refused) set -- "${REFUSE_SYSCALL:?}" close_range ,4294967295 ;;
    esac
    # shellcheck disable=SC2016 # expanded by the inner shell
    STUB_DO='touch started; while [ ! -e go ]; do sleep 0.05; done' \
      clean_bg bash -c 'exec 50>lock; exec "$@"' bash "$@" "$tool" -path "$case_dir/1.sql" >"out.$how"
    wait_for 30 test -e started
    # Found by its name, which it takes just after the fork.
    wait_for 30 find_watcher "$bg_pid"
    # Looked at until it holds its four; it closes the caller's as soon as
    # the shell has started, long before the client runs. The caller's 50
    # never, then.
    wait_for 30 holds_its_own "$watcher" "$how"
    touch go
    wait_bg
    [ ! -e "held-50.$how" ]
    assert_equal "$how: $(cat "out.$how")" "$how: $echo_line"
    rm -f go
  done
}
