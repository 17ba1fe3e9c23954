#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset `fuzz`, clang) and runs them
# for FUZZ_SECONDS (default 60) in all, starting from the committed corpora:
# two thirds of the time the command line's, a third the compressed
# scripts'. New inputs they find go to scratch directories, so the committed
# corpora stay small and hand-picked.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target sqlimport_fuzz \
  sqlimport_decode_fuzz
build="build-fuzz"
seconds=${FUZZ_SECONDS:-60}

scratch=$(mktemp -d)
decode_scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$decode_scratch"' EXIT
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Crash inputs land in the build dir, where a failed run leaves them.
"$build/demo/tests/sqlimport_fuzz" -max_total_time=$((seconds - seconds / 3)) \
  -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$build/" "$scratch" demo/tests/fuzz/corpus
# No single allocation above the decoder's memory bound (kDecoderMemoryLimit,
# 128 MiB) and what zstd adds to its window.
"$build/demo/tests/sqlimport_decode_fuzz" -max_total_time=$((seconds / 3)) \
  -max_len=4096 -timeout=10 -malloc_limit_mb=136 -print_final_stats=1 \
  -artifact_prefix="$build/decode-" "$decode_scratch" \
  demo/tests/fuzz/decode_corpus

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
