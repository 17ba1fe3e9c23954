#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

packages=(
  mariadb-server
  build-essential cmake pkg-config libgtest-dev libutf8proc-dev libseccomp-dev
  mariadb-client time tmux bats bats-assert bats-support busybox-static
  scdoc groff-base man-db file dpkg-dev lintian devscripts
  clang libclang-rt-dev clang-tidy clang-format cppcheck shellcheck
  # The Debian package and the tarball built and checked as a Debian
  # reviewer does (scripts/package-test.sh).
  debhelper reprotest faketime disorderfs diffoscope-minimal blhc
  mmdebstrap piuparts
  # The cases of a bats file side by side (bats --jobs).
  parallel
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
    grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# Whatever else debian/control's Build-Depends name.
cd "$(dirname "$0")/.."
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  echo "installing the package's build dependencies"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./ >/dev/null
fi
