# shellcheck shell=bash
# Clean Debian roots of this machine's release, made by mmdebstrap from its
# Debian mirrors and kept between runs, for package_test.bats. Needs root.
#
#   clean_root_tarball VARIANT
#                     sets $root_tarball to the path of a root of that mmdebstrap variant
#                     (minbase, buildd) with its package lists, made when
#                     missing or a week old, in $SQLIMPORT_TEST_CACHE
#                     (default /var/cache/sqlimport-test); skips the case
#                     with the reason where the mirror can't be reached
#                     and nothing is kept (in CI that fails it)
#   enter_root VARIANT DIR
#                     unpacks that root into DIR (which must not exist)
#                     with /proc and /dev/shm mounted as sbuild mounts
#                     them, and the kept .deb files as its apt cache, so
#                     that an install downloads each package once; sets
#                     $root, and appends the mounts to $mounted, which
#                     leave_roots unmounts
#   in_root CMD...    runs CMD in $root, with an empty environment
#   root_apt ARGS...  apt-get in $root, unattended
#   leave_roots       unmounts $mounted, then removes the roots entered
#   codename, debian_sources
#                     this machine's release, and its Debian sources as
#                     sources.list lines
# shellcheck disable=SC2016 # apt's format

cache=${SQLIMPORT_TEST_CACHE:-/var/cache/sqlimport-test}

# shellcheck source=/dev/null
codename() { (. /etc/os-release && echo "$VERSION_CODENAME"); }
debian_sources() {
  apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Created-By: Packages' 'Origin: Debian' | sort -u
}

# A case that needs Debian's mirror is skipped without it, but in CI.
unreachable() {
  if [ "${CI:-}" = true ]; then
    tail -n 30 "$2"
    fail "$1"
  fi
  skip "$1"
}

clean_root_tarball() {
  local variant=$1 tarball log
  [ "$(id -u)" = 0 ] || skip "making and entering a root needs root"
  tarball=$cache/$(codename)-$variant.tar.gz
  log=$cache/$(codename)-$variant.log
  mkdir -p "$cache/archives/partial"
  (
    flock 9
    # Its package lists age with the mirror: a week, then it is made anew.
    [ -z "$(find "$tarball" -mtime -7 2>/dev/null)" ] || exit 0
    local sources
    mapfile -t sources < <(debian_sources)
    # Named .tar.gz, which tells mmdebstrap the format; without the lock's
    # descriptor, which would shift the ones it passes to apt past 9, where
    # the shell apt runs cannot reach.
    if mmdebstrap --variant="$variant" --skip=cleanup/apt/lists \
      "$(codename)" "$cache/new.tar.gz" "${sources[@]}" >"$log" 2>&1 9>&-; then
      mv "$cache/new.tar.gz" "$tarball"
    else
      rm -f "$cache/new.tar.gz"
    fi
  ) 9>"$cache/lock"
  [ -f "$tarball" ] ||
    unreachable "mmdebstrap could not make a $variant root (Debian's mirror?)" "$log"
  root_tarball=$tarball
}

enter_root() {
  clean_root_tarball "$1"
  root=$2
  mkdir "$root"
  tar -C "$root" -xzf "$root_tarball"
  # A machine can look itself up, as mariadb-install-db needs.
  cp /etc/resolv.conf /etc/hosts "$root/etc/"
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm" && mounted+=("$root/dev/shm")
  mount --bind "$cache/archives" "$root/var/cache/apt/archives" &&
    mounted+=("$root/var/cache/apt/archives")
  roots+=("$root")
}

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

root_apt() {
  in_root env DEBIAN_FRONTEND=noninteractive apt-get -q -y \
    -o APT::Sandbox::User=root -o APT::Keep-Downloaded-Packages=true "$@"
}

# A failed unmount leaves the roots where they are, rather than remove what
# a mount still shows.
leave_roots() {
  local target dir i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    target=${mounted[i]}
    umount "$target" || return
  done
  mounted=()
  for dir in "${roots[@]}"; do rm -rf --one-file-system "$dir"; done
  roots=()
}
