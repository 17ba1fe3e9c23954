#!/usr/bin/env bash
# run_bats.sh FILE: one bats file as one process, for CTest (add_bats in
# CMakeLists.txt). The output is TAP with each case's name and time, so a
# failing case is named in the test's output, and a skipped one with its
# reason. From the environment:
#   BATS_TEST_TIMEOUT  seconds a case may take; bats ends it after that
#   BATS_JOBS          cases run side by side (needs GNU parallel)
#   SQLIMPORT_QUICK    set by the quick check: only the cases that match
#                      BATS_QUICK_FILTER run, when it is set
set -euo pipefail

args=(--tap --timing)
if [ "${BATS_JOBS:-1}" -gt 1 ]; then
  command -v parallel >/dev/null ||
    { echo "run_bats: BATS_JOBS needs GNU parallel (Debian: parallel)" >&2; exit 1; }
  args+=(--jobs "$BATS_JOBS")
fi
if [ -n "${SQLIMPORT_QUICK:-}" ] && [ -n "${BATS_QUICK_FILTER:-}" ]; then
  args+=(--filter "$BATS_QUICK_FILTER")
fi
exec bats "${args[@]}" "$1"
