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
#
#   bash scripts/package-test.sh            # both
#   bash scripts/package-test.sh package    # the Debian package alone
#   bash scripts/package-test.sh tarball    # the static tarball alone
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-both} in
  both) files=(demo/tests/package_test.bats demo/tests/tarball_test.bats) ;;
  package | tarball) files=("demo/tests/$1_test.bats") ;;
  *) echo "usage: $0 [package | tarball]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
exec bats --timing "${files[@]}"
