#!/usr/bin/env bash
# Installs the Debian packages this project needs, when missing.
#
#   scripts/install-deps.sh             everything: the build, the server
#                                       and client, and the test kit (the
#                                       test command's)
#   scripts/install-deps.sh first-run   the server, the client and what
#                                       the build needs, nothing more
#                                       (scripts/first-run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

kit=${1:-all}
case $kit in all | first-run) ;; *) echo "usage: $0 [first-run]" >&2; exit 2 ;; esac

# The README's source build, and the throwaway server with its client.
packages=(
  build-essential cmake pkgconf libutf8proc-dev
  zlib1g-dev libzstd-dev liblzma-dev libbz2-dev
  mariadb-server mariadb-client
)
if [ "$kit" = all ]; then
  packages+=(
    libgtest-dev libseccomp-dev time tmux bats bats-assert bats-support socat valgrind
    busybox-static scdoc groff-base man-db file lintian devscripts
    clang libclang-rt-dev clang-tidy clang-format cppcheck shellcheck
    # The Debian package and the tarball built and checked as a Debian
    # reviewer does (scripts/package-test.sh).
    debhelper reprotest faketime disorderfs diffoscope-minimal blhc
    mmdebstrap piuparts autopkgtest
    # The autopkgtest's testbed: a container (runc, as crun refuses hybrid
    # cgroup hosts).
    podman runc
    # The cases of a bats file side by side (bats --jobs).
    parallel
  )
fi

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

# Whatever else debian/control's Build-Depends name, for the package build.
if [ "$kit" = all ] && ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  echo "installing the package's build dependencies"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./ >/dev/null
fi
