#!/usr/bin/env bash
# Builds the release artefacts from a copy of this tree the way their users
# build them, and checks them: the Debian package with dpkg-buildpackage
# (demo/tests/package_test.bats: reproducible, lintian, hardening, installed
# into a clean Debian root and purged, piuparts, a site's settings) and the
# static tarball with CPack (demo/tests/tarball_test.bats: reproducible,
# the notices of what is linked into it). Needs root, and Debian's mirror
# for the clean root.
set -euo pipefail
cd "$(dirname "$0")/.."

exec bats demo/tests/package_test.bats demo/tests/tarball_test.bats
