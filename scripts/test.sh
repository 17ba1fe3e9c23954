#!/usr/bin/env bash
# The one command that installs what is missing, builds and runs every test.
# The builds are the CMake presets in CMakePresets.json: release (build/),
# sanitizers (build-asan/) and fuzz (build-fuzz/). The release tests run
# first and on their own; then the package, the sanitizers build and its
# tests, and fuzzing and lint run side by side, each logging to a file
# shown when it fails; last, the sanitizers run the tests that time what the
# tool does (labelled alone) on their own. The time of each stage is
# printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=$(mktemp -d "${TMPDIR:-/tmp}/sqlimport-test-logs.XXXXXX")
timings=$logs/timings
failed=()

# stage NAME COMMAND...: runs COMMAND and notes how long it took.
stage() {
  local name=$1 started=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  printf '%-22s %5d s%s\n' "$name" $((SECONDS - started)) \
    "$([ "$status" = 0 ] || echo "  FAILED ($status)")" >>"$timings"
  return "$status"
}

# skipped BUILD: the bats cases the last CTest run in BUILD skipped, and why.
skipped() {
  grep -ah '^ok [0-9]* .* # skip' "$1/Testing/Temporary/LastTest.log" 2>/dev/null |
    sed "s|^|  $1: |" || true
}

# build PRESET: configures and builds it.
build() { cmake --preset "$1" && cmake --build --preset "$1" -j "$(nproc)"; }

bash scripts/install-deps.sh

stage release-build build release

# A throwaway MariaDB server for the integration tests, stopped on any exit
# (failure and Ctrl-C included). Where none can be started those tests are
# skipped with the reason, except in CI, where that fails the run.
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/sqlimport-sandbox.XXXXXX")
trap 'bash scripts/mariadb-sandbox.sh stop "$sandbox"; rm -rf "$logs"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if bash scripts/mariadb-sandbox.sh start "$sandbox"; then
  # shellcheck source=/dev/null
  source "$sandbox/env"
  [ "$SANDBOX_PORT" = 3306 ] || echo "test.sh: port 3306 is taken by another" \
    "server, so integration_defaults (no arguments at all) will be skipped" >&2
elif [ "${CI:-}" = true ]; then
  echo "test.sh: the MariaDB server could not be started" >&2
  exit 1
else
  export SANDBOX_SKIP_REASON="the MariaDB server could not be started (see the messages above)"
  echo "test.sh: $SANDBOX_SKIP_REASON; skipping the integration tests" >&2
fi

# On a machine busy with nothing else, so that the files labelled alone,
# whose cases time what the tool does, run with no other test beside them;
# before the sanitizers' tests, which use the same server.
stage release-tests ctest --preset release -j "$(nproc)" || failed+=(release-tests)
skipped build >"$logs/skipped"

# lane NAME STAGE...: runs the stages, each "NAME COMMAND...", one after the
# other in the background until one fails, logging to $logs/NAME.log.
lane() {
  local name=$1 step
  shift
  (
    for step in "$@"; do
      # shellcheck disable=SC2086 # a stage is its words
      stage $step || exit 1
    done
  ) >"$logs/$name.log" 2>&1 &
  lanes+=("$!:$name")
}
lanes=()
# The Debian package, built twice from a copy of the tree and compared,
# then checked (lintian, hardening), built in clean build roots, and
# installed into a clean Debian root and purged again.
lane package "package bash scripts/package-test.sh package"
# The suite again under AddressSanitizer and UBSan, where any report fails;
# then the static tarball, built twice and compared, and its notices: the
# package's lane is the longest.
lane sanitizers "sanitizers-build build sanitizers" \
  "sanitizers-tests ctest --preset sanitizers -j 2 -LE alone" \
  "tarball bash scripts/package-test.sh tarball"
# Coverage-guided fuzzing of the scan and command composition, then lint
# (both use build-fuzz/, one after the other).
lane fuzz-lint "fuzz bash scripts/fuzz.sh" "lint bash scripts/lint.sh"
for entry in "${lanes[@]}"; do
  if ! wait "${entry%%:*}"; then
    failed+=("${entry#*:}")
    echo "---- ${entry#*:} failed; its log:"
    cat "$logs/${entry#*:}.log"
  fi
done
skipped build-asan >>"$logs/skipped"

if [ -x build-asan/demo/source/sqlimport ]; then
  stage sanitizers-alone ctest --preset sanitizers -L alone ||
    failed+=(sanitizers-alone)
  skipped build-asan >>"$logs/skipped"
fi

echo "== time per stage (the lanes between the release tests and"
echo "   sanitizers-alone ran side by side)"
cat "$timings"
if [ -s "$logs/skipped" ]; then
  echo "== skipped cases"
  cat "$logs/skipped"
fi
if [ "${#failed[@]}" -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all passed"
