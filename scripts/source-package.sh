#!/usr/bin/env bash
# Makes the Debian source package from the source release's files alone,
# the same files as the source tarball beside the static one
# (cmake/SourceTree.cmake: in a git checkout the tracked files, a checkout
# with uncommitted changes to them refused; what else lies in the tree
# never reaches it). Its original tarball, sqlimport_VERSION.orig.tar.xz,
# is that source tarball, the same bytes (cmake/SortedTarball.cmake);
# debian.tar.xz and the .dsc are made by dpkg-buildpackage -S from those
# files staged with fixed modes and dates, so that the umask and the
# checkout's age change nothing. Writes into OUTDIR (default: the tree's
# parent, where dpkg-buildpackage looks for the original tarball, so that
# it then makes the same source package in a clean checkout); further
# arguments go to dpkg-buildpackage (default: -us -uc).
#
#   bash scripts/source-package.sh [OUTDIR [DPKG-BUILDPACKAGE-ARGS...]]
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-$tree/..}" && pwd)
shift || true
[ "$#" -gt 0 ] || set -- -us -uc
changelog=$tree/debian/changelog
version=$(dpkg-parsechangelog -l "$changelog" -SVersion)
# The release's number, without the Debian revision (cmake/Release.cmake),
# and its date, as the static workflow takes them.
upstream=${version%%-*}
epoch=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$changelog" -STimestamp)}
stage=$(mktemp -d "${TMPDIR:-/tmp}/sqlimport-source.XXXXXX")
trap 'rm -rf "$stage"' EXIT
top=sqlimport-$upstream
cmake -DSOURCE="$tree" -DOUT="$stage/$top" -P "$tree/cmake/SourceTree.cmake"
cmake -DDIR="$stage" -DTOP="$top" -DEPOCH="$epoch" \
  -DOUT="$stage/sqlimport_$upstream.orig.tar.xz" -P "$tree/cmake/SortedTarball.cmake"
# What dpkg-source packs of the tree (debian/) as the original tarball has
# it: its modes, no one's umask, and its date.
chmod -R u=rwX,go=rX "$stage/$top"
find "$stage/$top" -exec touch -h -d "@$epoch" {} +
# -d: the build dependencies matter to the binary build, not to this one.
(cd "$stage/$top" && dpkg-buildpackage -S -d "$@")
find "$stage" -maxdepth 1 -type f -name "sqlimport_${upstream}[-.]*" -exec cp -t "$out" {} +
