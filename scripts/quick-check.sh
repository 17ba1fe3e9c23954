#!/usr/bin/env bash
# The check to run after each change, in about two minutes on two cores once
# the build is warm: the release build, its unit tests, the properties on
# fewer inputs, and the black-box cases that run on the stand-in client, a
# few for each way a stop comes (CTest's preset `quick`). Not the package,
# the sanitizers, fuzzing, lint, the real server or the terminal cases:
# scripts/test.sh runs all of it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
ctest --preset quick -j "$(nproc)"
