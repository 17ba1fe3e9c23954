#!/usr/bin/env bash
# Builds the release preset and tests its Debian package
# (demo/tests/package_test.bats): lintian, the control fields and contents,
# the hardened binary, the program run from a scratch root and installed
# with apt-get as a user does; whatever the install added is purged again.
# Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
SQLIMPORT_BUILD=$PWD/build SQLIMPORT=$PWD/build/demo/source/sqlimport \
  exec bats demo/tests/package_test.bats
