#!/usr/bin/env bash
# The one command that installs what is missing, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DSQLIMPORT_WERROR=ON
cmake --build "$build" -j "$(nproc)"

# A throwaway MariaDB server for the integration tests, stopped on any exit
# (failure and Ctrl-C included). Where none can be started those tests are
# skipped with the reason, except in CI, where that fails the run.
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/sqlimport-sandbox.XXXXXX")
trap 'bash scripts/mariadb-sandbox.sh stop "$sandbox"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if BUILD_DIR=$build bash scripts/mariadb-sandbox.sh start "$sandbox"; then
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

ctest --test-dir "$build" --output-on-failure

# The Debian package: built, installed on this machine and purged again.
bash scripts/package-test.sh "$build"

# The same suite again under AddressSanitizer and UBSan: any report fails.
asan_build=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$asan_build" -DSQLIMPORT_WERROR=ON -DSQLIMPORT_SANITIZE=ON
cmake --build "$asan_build" -j "$(nproc)"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$asan_build" --output-on-failure

# Coverage-guided fuzzing of the scan and command composition, then linting.
bash scripts/fuzz.sh
bash scripts/lint.sh
