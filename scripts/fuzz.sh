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
# /bin/sh, so a gap between the model and the shell shows up here. A timed
# run does not repeat from its seed, so a failed replay keeps its inputs and
# says how to replay them.
properties=$PWD/build/demo/tests/sqlimport_properties
replay=ComposeCorpus.ShellYieldsExactlyTheClientWords
if [ -x "$properties" ]; then
  echo "replaying $(find "$scratch" -type f | wc -l) new inputs through /bin/sh"
  if ! SQLIMPORT_CORPUS_DIR=$scratch "$properties" --gtest_filter="$replay" \
    --gtest_brief=1; then
    kept=$(mktemp -d "$PWD/$build/replay-failed.XXXXXX")
    cp -a "$scratch/." "$kept"
    echo "fuzz: the replay through /bin/sh failed; its inputs are kept. Again:"
    echo "  SQLIMPORT_CORPUS_DIR=$kept $properties --gtest_filter=$replay"
    exit 1
  fi
fi
