#!/usr/bin/env bash
# The one command that installs what is missing, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DSQLIMPORT_WERROR=ON
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure

# The Debian package: built, installed on this machine and purged again.
bash scripts/package-test.sh "$build"
