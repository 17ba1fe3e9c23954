#!/usr/bin/env bash
# Builds the libFuzzer target (CMake preset `fuzz`, clang) and runs it for
# FUZZ_SECONDS (default 60), starting from the committed corpus. New inputs
# it finds go to a scratch directory, so the committed corpus stays small and
# hand-picked.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target sqlimport_fuzz
build="build-fuzz"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Crash inputs land in the build dir, where a failed run leaves them.
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/demo/tests/sqlimport_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" \
  -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$build/" "$scratch" demo/tests/fuzz/corpus

# The fuzz loop checks each command against an in-process model of the
# shell; every input the run added to the corpus also goes through the real
# /bin/sh, so a gap between the model and the shell shows up here.
properties=build/demo/tests/sqlimport_properties
if [ -x "$properties" ]; then
  echo "replaying $(find "$scratch" -type f | wc -l) new inputs through /bin/sh"
  SQLIMPORT_CORPUS_DIR=$scratch "$properties" --gtest_filter='ComposeCorpus.*' \
    --gtest_brief=1
fi
