#!/usr/bin/env bats
# The static tarball and the source tarball beside it, built from a copy
# of this tree as their users build them (`cmake --workflow --preset
# static`). reprotest builds them twice, the second build varied in
# everything but the user, and a third build runs under umask 077; all must
# give the same bytes. The first build's tarballs are then checked: what
# they hold, the README's way of unpacking, the notices of every library
# linked into the program (the copyright files Debian ships for them, the
# licences they name, the note on the sources), the source tarball (from a
# used git checkout the tracked files alone, the same bytes as the Debian
# source package's original tarball, a changed checkout refused; rebuilt from itself the same
# bytes; none made before the build has copied the files), and a site's
# maintainer in the changelog and the note. Run by scripts/package-test.sh.
# shellcheck disable=SC2154 # case_dir: see harness.bash

setup_file() {
  load release_build
  work=$(mktemp -d /tmp/sqlimport-tarball.XXXXXX)
  version=$(release_version)
  top=sqlimport-$version-$(uname -m)-linux-static
  export work version top
  export_tree "$work/source"
  export CMAKE_BUILD_PARALLEL_LEVEL
  CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
  build_twice "$work/builds" "cmake --workflow --preset static" \
    "build-static/sqlimport-$version*.tar.*" "$work/source"
  export built=$work/builds/control/source-root/build-static
  export tarball=$built/$top.tar.gz source_tarball=$built/sqlimport-$version.tar.xz
  if [ ! -f "$tarball" ] || [ ! -f "$source_tarball" ]; then
    tail -n 60 "$work/builds.log"
    return 1
  fi
  # Under the strictest umask, the same tree copied as a checkout under it
  # would have it.
  (umask 077 && mkdir "$work/umask077" &&
    tar -C "$work/source" -cf - . |
    tar -C "$work/umask077" --no-same-permissions -xf - &&
    cd "$work/umask077" && cmake --workflow --preset static) \
    >"$work/umask077.log" 2>&1 ||
    { tail -n 60 "$work/umask077.log"; return 1; }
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

@test "builds varied in path, time, umask, zone and locale are the same bytes" {
  local other=$work/builds/experiment-1/source-root/build-static
  builds_were_the_same "$work/builds"
  cmp "$tarball" "$other/$top.tar.gz"
  cmp "$source_tarball" "$other/sqlimport-$version.tar.xz"
  cmp "$tarball" "$work/umask077/build-static/$top.tar.gz"
  cmp "$source_tarball" "$work/umask077/build-static/sqlimport-$version.tar.xz"
}

@test "folders and the program 0755, other files 0644, all root's" {
  tar -tvzf "$tarball" | awk '{ print $1, $2, $6 }' >"$case_dir/modes"
  run grep -v -E '^(drwxr-xr-x 0/0 .*/|-rwxr-xr-x 0/0 [^/]*/bin/sqlimport|-rw-r--r-- 0/0 .*[^/])$' \
    "$case_dir/modes"
  assert_output ""
  grep -q '^-rwxr-xr-x 0/0 [^/]*/bin/sqlimport$' "$case_dir/modes"
}

@test "unpacked the README's way, existing folders stay as they were" {
  local command dest=$case_dir/usr/local
  command=$(grep -o 'tar -xzf sqlimport-<version>-x86_64-linux-static.tar.gz [^`]*' \
    "$repo/README.md")
  [[ "$command" == *" -C /usr/local" ]]
  command=${command%/usr/local}
  command=${command/sqlimport-<version>-x86_64-linux-static.tar.gz/\"\$tarball\"}
  # A site's bin, group-writable and setgid, as Debian makes /usr/local/bin.
  chmod 755 "$case_dir"
  mkdir -p "$dest/bin"
  chgrp staff "$dest/bin"
  chmod 2775 "$dest/bin"
  (umask 077 && eval "$command \"\$dest\"")
  assert_equal "$(stat -c '%a %U:%G' "$dest/bin")" "2775 root:staff"
  run find "$dest/share" -type d ! -perm 755
  assert_output ""
  # Anyone can run what it installed.
  run setpriv --reuid=nobody --regid=nogroup --clear-groups "$dest/bin/sqlimport" --version
  assert_success
  assert_output --partial "$version"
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
  zcat "$doc/changelog.gz" | cmp "$repo/debian/changelog" -
  cmp "$repo/examples/1.sql" "$doc/examples/1.sql"
  # Its copyright file is the tarball's own, and points inside it.
  holds "$doc/copyright" "MIT"
  holds "$doc/copyright" "linked/README"
  lacks "$doc/copyright" "/usr/share/doc"
}

# The files of the tarball $1 under its top folder, sorted.
files_of() {
  tar -tJf "$1" | sed -n "s|^sqlimport-$version/||; /[^/]\$/p" | LC_ALL=C sort
}

# Makes the source tarball alone in the tree $1, as the static workflow does.
source_tarball_of() {
  (cd "$1" && cmake --preset static && cmake --build --preset static --target source_tree &&
    cpack --preset static-source)
}

@test "the source tarball is the tree, without a build's output" {
  assert_equal "$(tar -tJf "$source_tarball" | cut -d/ -f1 | sort -u)" \
    "sqlimport-$version"
  tar -tJf "$source_tarball" | sed -n "s|^sqlimport-$version/||; /[^/]\$/p" |
    sort >"$case_dir/files"
  (cd "$work/source" && find . -type f -printf '%P\n' | sort) |
    diff - "$case_dir/files"
}

@test "the notices of every library linked in" {
  local archive package source source_version licence licences
  # Each library's copyright file, as its Debian package ships it, in the
  # folder of its source package, which the note names with its version.
  for archive in libc.a libstdc++.a libgcc.a libgcc_eh.a libutf8proc.a \
    libz.a libzstd.a liblzma.a libbz2.a; do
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
  # Where the sources are (the program's is made beside this tarball), and
  # the relinking the C library's licence allows.
  holds "$doc/linked/README" "sqlimport-$version.tar.xz, published beside"
  holds "$doc/linked/README" "apt-get source NAME=VERSION"
  holds "$doc/linked/README" "GNU Lesser General"
  # The placeholder maintainer makes no offer of the sources: no one can
  # ask it.
  lacks "$doc/linked/README" "sqlimport.invalid"
  lacks "$doc/linked/README" "on request"
}

@test "from a used checkout both source tarballs hold the tracked files alone, the same bytes" {
  local tree=$case_dir/checkout/sqlimport-$version
  export_checkout "$tree"
  # What a user leaves in a tree: none of it may be published.
  printf '[client]\npassword=secret\n' >"$tree/.my.cnf"
  mkdir "$tree/scratch"
  touch "$tree/hello.sql" "$tree/scratch/notes"
  source_tarball_of "$tree" >"$case_dir/build.log" 2>&1 ||
    { tail -n 30 "$case_dir/build.log"; false; }
  { git -C "$tree" ls-files; echo MANIFEST; } | LC_ALL=C sort >"$case_dir/tracked"
  files_of "$tree/build-static/sqlimport-$version.tar.xz" | diff "$case_dir/tracked" -
  # The Debian source package's original tarball: the same bytes.
  mkdir "$case_dir/out"
  bash "$tree/scripts/source-package.sh" "$case_dir/out" >"$case_dir/source.log" 2>&1 ||
    { tail -n 30 "$case_dir/source.log"; false; }
  cmp "$tree/build-static/sqlimport-$version.tar.xz" \
    "$case_dir/out/sqlimport_$version.orig.tar.xz"
  # A tracked file changed and not committed: both are refused.
  echo '# changed' >>"$tree/README.md"
  run bash "$tree/scripts/source-package.sh" "$case_dir/out"
  assert_failure
  assert_output --partial "differ from its last commit"
  run source_tarball_of "$tree"
  assert_failure
  assert_output --partial " M README.md"
}

@test "the source tarball rebuilt from itself is the same bytes" {
  tar -C "$case_dir" -xJf "$source_tarball"
  source_tarball_of "$case_dir/sqlimport-$version" >"$case_dir/build.log" 2>&1 ||
    { tail -n 30 "$case_dir/build.log"; false; }
  cmp "$source_tarball" "$case_dir/sqlimport-$version/build-static/sqlimport-$version.tar.xz"
}

@test "no source tarball before the build has copied the files: it says what to run" {
  local tree=$case_dir/source
  export_tree "$tree"
  (cd "$tree" && cmake --preset static) >"$case_dir/configure.log" 2>&1
  for make in "cmake --build --preset static --target package_source" \
    "cpack --preset static-source"; do
    run sh -c "cd '$tree' && $make"
    assert_failure
    # CMake wraps the message's lines.
    output=$(tr -s ' \n' '  ' <<<"$output")
    assert_output --partial "run \`cmake --build $tree/build-static\` first"
    [ ! -e "$tree/build-static/sqlimport-$version.tar.xz" ]
  done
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
  lacks "$built/linked/README" "sqlimport.invalid"
}
