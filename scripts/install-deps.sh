#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

packages=(
  mariadb-server
  build-essential cmake pkg-config libgtest-dev libutf8proc-dev libseccomp-dev
  mariadb-client time tmux bats bats-assert bats-support busybox-static
  scdoc groff-base man-db file dpkg-dev lintian devscripts
  clang libclang-rt-dev clang-tidy clang-format cppcheck shellcheck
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
