#!/usr/bin/env bash
# The one command that installs what is missing, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DSQLIMPORT_WERROR=ON
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure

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
