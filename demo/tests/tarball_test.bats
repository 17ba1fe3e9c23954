#!/usr/bin/env bats
# The static tarball, built from a copy of this tree as its users build it
# (`cmake --workflow --preset static`). reprotest builds it twice, the
# second build varied in everything but the user; both must give the same
# bytes. The first build's tarball is then checked: what it holds, the
# notices of every library linked into the program (the copyright files
# Debian ships for them, the licences they name, the note on the source),
# and a site's maintainer in the changelog and the note. Run by
# scripts/package-test.sh.
# shellcheck disable=SC2154 # case_dir: see harness.bash

setup_file() {
  load release_build
  work=$(mktemp -d /tmp/sqlimport-tarball.XXXXXX)
  version=$(release_version)
  top=sqlimport-$version-$(uname -m)-linux-static
  export work version top
  export_tree "$work/source"
  build_twice "$work/builds" "cmake --workflow --preset static" \
    "build-static/$top.tar.gz" "$work/source"
  export tarball=$work/builds/control/source-root/build-static/$top.tar.gz
  if [ ! -f "$tarball" ]; then
    tail -n 60 "$work/builds.log"
    return 1
  fi
  mkdir "$work/unpacked"
  tar -C "$work/unpacked" -xzf "$tarball"
  export SQLIMPORT=$work/unpacked/$top/bin/sqlimport
}

setup() {
  load harness
  load release_build
  start_case
  doc=$work/unpacked/$top/share/doc/sqlimport
}

teardown() { end_case; }
teardown_file() { rm -rf "$work"; }

# The Debian package that holds the file the compiler links as $1.
owner_of() {
  dpkg-query -S "$(realpath "$(c++ -print-file-name="$1")")" | sed 's/: .*//'
}

@test "two builds varied in path, time, umask, zone and locale are the same bytes" {
  builds_were_the_same "$work/builds"
  cmp "$tarball" "$work/builds/experiment-1/source-root/build-static/$top.tar.gz"
}

@test "the program, its manual page dated at the release, and the documents" {
  local page
  # Everything under the one top directory.
  assert_equal "$(tar -tzf "$tarball" | cut -d/ -f1 | sort -u)" "$top"
  run file -b "$SQLIMPORT"
  assert_output --partial "static-pie linked"
  page=$work/unpacked/$top/share/man/man1/sqlimport.1.gz
  assert_equal "$(zcat "$page" | sed -n 's/^\.TH "sqlimport" "1" "\([^"]*\)".*/\1/p')" \
    "$(release_date)"
  cmp "$repo/LICENSE" "$doc/LICENSE"
  cmp "$repo/debian/copyright" "$doc/copyright"
  zcat "$doc/changelog.gz" | cmp "$repo/debian/changelog" -
}

@test "the notices of the C library, the C++ runtime and utf8proc" {
  local archive package source source_version licence licences
  # Each library's copyright file, as its Debian package ships it, in the
  # folder of its source package, which the note names with its version.
  for archive in libc.a libstdc++.a libgcc.a libgcc_eh.a libutf8proc.a; do
    package=$(owner_of "$archive")
    read -r source source_version < <(dpkg-query -W \
      -f='${source:Package} ${source:Version}\n' "$package")
    cmp "/usr/share/doc/${package%:*}/copyright" "$doc/linked/$source/copyright"
    holds "$doc/linked/README" "  $source $source_version: "
    holds "$doc/linked/README" "$archive"
  done
  # Every licence those files name, from /usr/share/common-licenses.
  mapfile -t licences < <(cat "$doc"/linked/*/copyright |
    grep -oE '/usr/share/common-licenses/[A-Za-z0-9+_-]+(\.[0-9]+)*' | sort -u)
  for licence in "${licences[@]}"; do
    cmp "$licence" "$doc/linked/common-licenses/${licence##*/}"
  done
  [ -f "$doc/linked/common-licenses/LGPL-2.1" ]
  # Where the source is, and the relinking the C library's licence allows.
  holds "$doc/linked/README" "sqlimport_$version.tar.xz"
  holds "$doc/linked/README" "GNU Lesser General"
  holds "$doc/linked/README" "$(sed -n 's/^Maintainer: //p' "$repo/debian/control")"
}

@test "a site's maintainer is named in the changelog and the note" {
  local name='Ana Site <ana@sqlimport.test>'
  export_tree "$case_dir/source"
  (cd "$case_dir/source" &&
    cmake --preset static -DSQLIMPORT_MAINTAINER="$name" &&
    cmake --build --preset static -j "$(nproc)" --target package_doc) \
    >"$case_dir/build.log" 2>&1
  local built=$case_dir/source/build-static/package-doc
  run zgrep '^ -- ' "$built/changelog.gz"
  assert_output --regexp "^ -- $name  [A-Z]"
  holds "$built/linked/README" "$name"
  lacks "$built/linked/README" "@localhost"
}
