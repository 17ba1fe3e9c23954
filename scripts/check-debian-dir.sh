#!/bin/sh
# Run by debian/rules clean, which dpkg-buildpackage runs before
# dpkg-source: dpkg-source packs whatever lies under debian/ into
# debian.tar.xz, while a file outside it that the original tarball lacks,
# or holds otherwise, stops it by itself. In a git checkout, a file under
# debian/ that git does not track (ignored ones too), or one that differs
# from the last commit, stops the build here, named. A tree that is no
# checkout (an unpacked source package) has nothing to compare with.
set -eu
[ -e .git ] || exit 0
if ! command -v git >/dev/null; then
  echo "debian/ can't be checked against the last commit: git is missing" >&2
  exit 1
fi
# git's own refusal (another user's checkout, say) stops the build too.
changed=$(git -c core.quotePath=false status --porcelain --untracked-files=all \
  --ignored -- debian)
if [ -n "$changed" ]; then
  echo "debian/ holds files that differ from the last commit, which" \
    "dpkg-source would pack into debian.tar.xz; commit or remove them:" >&2
  printf '%s\n' "$changed" >&2
  exit 1
fi
