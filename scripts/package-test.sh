#!/usr/bin/env bash
# Builds the release artefacts from a copy of this tree the way their users
# build them, and checks them: the Debian package with dpkg-buildpackage
# (demo/tests/package_test.bats: reproducible, lintian, hardening, built in
# clean build roots, installed into a clean Debian root and purged,
# piuparts, the autopkgtest, a site's build) and the static tarball with
# CPack (demo/tests/tarball_test.bats: reproducible under any umask, the
# README's way of unpacking, the notices of what is linked into it, the
# source tarball beside it). Installs the test kit when missing. Needs
# root, and Debian's mirror for the clean roots (kept between runs in
# /var/cache/sqlimport-test; without the mirror and without them, those
# cases are skipped with the reason, except in CI).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
exec bats demo/tests/package_test.bats demo/tests/tarball_test.bats
