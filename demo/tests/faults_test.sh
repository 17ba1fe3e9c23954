#!/usr/bin/env bash
# Faults around the tool: no descriptors left, a client or shell killed by a
# signal, a client that leaves a process behind, an output nobody reads.
# A stand-in `mysql` first on PATH does what each case needs.
set -uo pipefail

tool=$(realpath "${1:-}")
if [ ! -x "$tool" ]; then
  echo "usage: $0 SQLIMPORT_BINARY"
  exit 2
fi
# Only what a case gives the tool: descriptors this script inherited would
# move the option file off 3.
for fd in /proc/"$$"/fd/*; do
  fd=${fd##*/}
  [ "$fd" -gt 2 ] && [ "$fd" != 255 ] && eval "exec $fd>&-" 2>/dev/null
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/run"
cd "$tmp/run" || exit 1
# Values are lowered, so the script goes by a relative, lower-case name.
printf 'SELECT 1;\n' >1.sql
export PATH="$tmp/bin:$PATH"
ulimit -S -c 0  # no core dumps but the one asked for below
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The stand-in records its arguments (NUL-separated) and its script, then
# runs $STANDIN_DO.
cat >"$tmp/bin/mysql" <<'STANDIN'
#!/usr/bin/env bash
printf '%s\0' "$@" >"$STANDIN_DIR/args"
cat >"$STANDIN_DIR/script"
eval "$STANDIN_DO"
STANDIN
chmod +x "$tmp/bin/mysql"
export STANDIN_DIR="$tmp"

args=(-p pw -path 1.sql)
command="mysql --defaults-extra-file=/dev/fd/3 -P '3306' -h 'localhost' -u'root' --database='test' < '1.sql'"

# run ACTION: runs the tool with the stand-in doing ACTION; sets $out, $status.
run() {
  rm -f "$tmp/args" "$tmp/script"
  out=$(STANDIN_DO=$1 "$tool" "${args[@]}")
  status=$?
}

# expect_failure NAME CAPTURED ERROR: the tool printed the failure report,
# each captured output followed by a newline of its own.
expect_failure() {
  local expected
  expected=$(printf '%s\n%s\n%s\n%s\n%s' "$command" "$2" "$3" "$2" "$3")
  [ "$status" -eq 0 ] || fail "$1: exit status $status"
  [ "$out" = "$expected" ] || fail "$1: printed [$out], expected [$expected]"
}

# No descriptor left for the pipe: the system's message, status 0.
# Whatever else the caller left open is closed first, so that the loader has
# one descriptor to spare and the tool not the three it needs.
out=$(
  for fd in /proc/self/fd/*; do
    fd=${fd##*/}
    if [ "$fd" -gt 2 ]; then exec {fd}>&-; fi
  done
  ulimit -n 4 && STANDIN_DO='' "$tool" "${args[@]}"
)
status=$?
expect_failure "ulimit -n" "" "Too many open files"
[ ! -e "$tmp/args" ] || fail "ulimit -n: the client ran"

# The client killed by a signal: the shell says so and exits with 128+N.
for case in KILL:137:Killed TERM:143:Terminated SEGV:139:'Segmentation fault'; do
  IFS=: read -r signal code message <<<"$case"
  run "kill -$signal \$\$"
  expect_failure "client SIG$signal" "$message"$'\n' "exit status $code"
done

# The shell itself killed: the signal, and a core dump when one is made.
run "kill -KILL \$PPID"
expect_failure "shell SIGKILL" "" "signal: killed"
pattern=$(cat /proc/sys/kernel/core_pattern)
if [[ $pattern == \|* || -z $pattern ]]; then
  echo "SKIP: shell core dump: core_pattern hands cores to '$pattern'"
elif [ "$(ulimit -H -c)" = 0 ]; then
  echo "SKIP: shell core dump: the hard core size limit is 0"
else
  # A sanitizer build turns core dumps off for itself and its children
  # unless told otherwise.
  out=$(ulimit -S -c unlimited &&
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}disable_coredump=0 \
      STANDIN_DO="kill -SEGV \$PPID" "$tool" "${args[@]}")
  status=$?
  expect_failure "shell core dump" "" "signal: segmentation fault (core dumped)"
fi

# A process left behind holding the output: read until it closes it.
run '{ sleep 1; echo late; } & echo early; exit 3'
expect_failure "background writer" $'early\nlate\n' "exit status 3"

# Nobody reading the output changes neither the import nor the status.
STANDIN_DO='exit 0' "$tool" "${args[@]}" >/dev/null
cp "$tmp/args" "$tmp/args.expected"
for standin in 'exit 0' 'echo oops; exit 1'; do
  rm -f "$tmp/args" "$tmp/script"
  STANDIN_DO=$standin "$tool" "${args[@]}" >&-
  status=$?
  [ "$status" -eq 0 ] || fail "closed stdout ($standin): exit status $status"
  cmp -s "$tmp/args" "$tmp/args.expected" ||
    fail "closed stdout ($standin): client arguments differ"
  cmp -s "$tmp/script" 1.sql ||
    fail "closed stdout ($standin): client got another script"

  rm -f "$tmp/args" "$tmp/script"
  { sleep 0.5; STANDIN_DO=$standin exec "$tool" "${args[@]}"; } | true
  status=${PIPESTATUS[0]}
  [ "$status" -eq 0 ] || fail "closed pipe ($standin): exit status $status"
  cmp -s "$tmp/args" "$tmp/args.expected" ||
    fail "closed pipe ($standin): client arguments differ"
  cmp -s "$tmp/script" 1.sql ||
    fail "closed pipe ($standin): client got another script"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures fault case(s) failed"
  exit 1
fi
echo "all fault cases passed"
