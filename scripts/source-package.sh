#!/usr/bin/env bash
# Makes the Debian source package (sqlimport_VERSION.dsc and .tar.xz, with
# the .changes and .buildinfo of a source upload) from the source release's
# files alone, the same files as the source tarball beside the static one
# (cmake/SourceTree.cmake): what else lies in the tree, and a checkout with
# uncommitted changes to its tracked files, never reach it. Writes into
# OUTDIR (default: the tree's parent, as dpkg-buildpackage does); further
# arguments go to dpkg-buildpackage (default: -us -uc).
#
#   bash scripts/source-package.sh [OUTDIR [DPKG-BUILDPACKAGE-ARGS...]]
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-$tree/..}" && pwd)
shift || true
[ "$#" -gt 0 ] || set -- -us -uc
version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -SVersion)
stage=$(mktemp -d "${TMPDIR:-/tmp}/sqlimport-source.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cmake -DSOURCE="$tree" -DOUT="$stage/sqlimport-$version" \
  -P "$tree/cmake/SourceTree.cmake"
# -d: the build dependencies matter to the binary build, not to this one.
(cd "$stage/sqlimport-$version" && dpkg-buildpackage -S -d "$@")
find "$stage" -maxdepth 1 -type f -name "sqlimport_$version*" -exec cp -t "$out" {} +
