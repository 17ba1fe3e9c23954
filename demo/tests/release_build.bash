# shellcheck shell=bash
# What the checks of the release artefacts share (package_test.bats,
# tarball_test.bats): the tree as its source release has it, built twice by
# reprotest.
#
#   package_version     the version at the top of debian/changelog
#   release_version     the program's: that one without its Debian revision
#   release_date        that entry's date, as the manual page gives it
#   export_tree DIR     copies the tree's files into DIR: those git tracks
#                       and the new ones it does not ignore, so that what
#                       is being changed is what gets built; DIR/MANIFEST
#                       lists them, as in an unpacked source release
#   export_checkout DIR the same files as a git checkout, committed, with
#                       no MANIFEST
#   build_twice STORE COMMAND ARTEFACTS SOURCE
#                       builds SOURCE with COMMAND twice, the second time at
#                       another path, a year later (faketime), with umask
#                       002 and another time zone, locale, home, PATH, host
#                       name, CPU count and directory order; the ARTEFACTS
#                       (a pattern relative to SOURCE) of each build are
#                       kept in STORE/control and STORE/experiment-1, what
#                       reprotest said in STORE.log, its exit status in
#                       STORE.status (0: the same bytes, 1: they differ)

repo=$(cd "$BATS_TEST_DIRNAME/../.." && pwd)

package_version() { dpkg-parsechangelog -l "$repo/debian/changelog" -SVersion; }
release_version() {
  local version
  version=$(package_version)
  echo "${version%%-*}"
}
release_date() {
  date -u -d "@$(dpkg-parsechangelog -l "$repo/debian/changelog" -STimestamp)" +%F
}

export_tree() {
  mkdir -p "$1"
  git -C "$repo" ls-files -z --cached --others --exclude-standard |
    (cd "$repo" && tar --null -T - -cf -) | tar -C "$1" -xf -
  { git -C "$repo" ls-files --cached --others --exclude-standard; echo MANIFEST; } |
    LC_ALL=C sort -u >"$1/MANIFEST"
}

export_checkout() {
  export_tree "$1"
  rm "$1/MANIFEST"
  git -C "$1" init -q
  git -C "$1" add -A
  git -C "$1" -c user.name=T -c user.email=t@sqlimport.test commit -qm tree
}

build_twice() {
  local store=$1 command=$2 artefacts=$3 source=$4 status=0
  local year_ahead=$(($(date +%s) + 366 * 86400))
  # A guard against a build that hangs, not a measure of its speed.
  timeout 3600 reprotest --store-dir="$store" --min-cpus="$(nproc)" \
    --vary=-user_group --vary="time.faketimes+=@$year_ahead" \
    -c "$command" "$source" "$artefacts" >"$store.log" 2>&1 || status=$?
  echo "$status" >"$store.status"
}

# Fails, showing how the two builds differ, unless build_twice's builds in
# STORE came out the same bytes.
builds_were_the_same() {
  local store=$1
  if [ "$(cat "$store.status")" != 0 ]; then
    cat "$store/experiment-1.diffoscope.out" 2>/dev/null ||
      tail -n 60 "$store.log"
    fail "reprotest: the two builds differ (exit status $(cat "$store.status"))"
  fi
}
