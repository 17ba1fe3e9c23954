#!/usr/bin/env bats
# The Debian package, built from a copy of this tree the way Debian builds
# it (dpkg-buildpackage, debian/) and checked the way a Debian reviewer
# does. reprotest builds it twice, the second build varied in everything
# but the user; both must give the same bytes, debug symbols included. The
# first build's packages are then checked: lintian, the control fields and
# contents, the hardening and the compiler's flags (hardening-check, blhc),
# the program run from a scratch root against the recording stand-in (no
# built-in password: without -p none reaches the client, at a terminal
# too, while -p '' still prompts), and
# the package installed into a clean Debian root: the client comes along
# and runs, and a purge leaves the root as it was; piuparts checks the same
# its own way, and the autopkgtest (debian/tests) runs in a container made
# from it against a real
# server. The package also builds, with its tests, in a clean build root as
# Debian's build daemons make one, and without its test tools under the
# nocheck profile in another, elsewhere, to the same bytes; the source
# package made from a used tree (scripts/source-package.sh) holds the
# release's files alone, the same bytes under any umask; dpkg-buildpackage
# -S in a used checkout stops, naming what it would ship, and in a clean
# one makes that source package; the README's source build installs a stripped
# program and, with scdoc installed after configuring, its manual page; and
# a site that names itself in debian/control and debian/changelog gets
# packages whose records agree.
# The clean roots are made by mmdebstrap from this machine's Debian mirrors
# and kept between runs (clean_root.bash). Run by scripts/package-test.sh,
# as root.
# shellcheck disable=SC2154 # case_dir: see harness.bash
# shellcheck disable=SC2016 # the fields of dpkg-query's and apt's formats

setup_file() {
  load release_build
  # apt and piuparts read the packages as unprivileged users.
  work=$(mktemp -d /tmp/sqlimport-package.XXXXXX)
  chmod 755 "$work"
  version=$(release_version)
  deb_version=$(package_version)
  arch=$(dpkg --print-architecture)
  export work version deb_version arch
  export_tree "$work/source/sqlimport-$version"
  build_twice "$work/builds" \
    "DEB_BUILD_OPTIONS='nocheck parallel=$(nproc)' dpkg-buildpackage -us -uc -b" \
    '../*.deb' "$work/source/sqlimport-$version"
  export deb=$work/builds/control/sqlimport_${deb_version}_$arch.deb
  export dbgsym=$work/builds/control/sqlimport-dbgsym_${deb_version}_$arch.deb
  if [ ! -f "$deb" ] || [ ! -f "$dbgsym" ]; then
    tail -n 60 "$work/builds.log"
    return 1
  fi
  # The source package, for lintian, made as the README says.
  bash "$work/source/sqlimport-$version/scripts/source-package.sh" "$work/source" \
    >"$work/source.log" 2>&1 || { tail -n 30 "$work/source.log"; return 1; }
  dpkg -x "$deb" "$work/unpacked"
  export SQLIMPORT=$work/unpacked/usr/bin/sqlimport
}

setup() {
  load harness
  load release_build
  load clean_root
  start_case
  # shellcheck source=/dev/null
  source "$BATS_TEST_DIRNAME/echo_line.sh"
  mkdir "$case_dir/run"
  printf 'CREATE TABLE t (id INT);\n' >"$case_dir/run/script.sql"
  # shellcheck disable=SC2034 # clean_root.bash's
  mounted=() roots=()
}

# The roots beside the case's folder, whose files a failed case shows.
teardown() {
  leave_roots
  end_case
}

teardown_file() { rm -rf "$work"; }

field() { dpkg-deb -f "${2:-$deb}" "$1"; }

# The date at the head of the manual page in the root $1.
page_date() {
  zcat "$1/usr/share/man/man1/sqlimport.1.gz" |
    sed -n 's/^\.TH "sqlimport" "1" "\([^"]*\)".*/\1/p'
}

# Runs the program $1 with a password, a database and a relative path
# (relative, so lowering it cannot change it) against the stand-in, and
# checks what the client got.
check_run() {
  local record=$case_dir/record
  (cd "$case_dir/run" && with_standin &&
    STUB_RECORD=$record clean "$1" -database App -p S3cret -path script.sql \
      >"$case_dir/out")
  assert_equal "$(cat "$case_dir/out")" \
    "$(expected_echo_line 3 3306 localhost root app script.sql)"
  assert_equal "$(tr '\0' ' ' <"$record/args")" \
    "--defaults-extra-file=/dev/fd/3 -P 3306 -h localhost -uroot --database=app "
  cmp "$case_dir/run/script.sql" "$record/stdin"
  assert_equal "$(cat "$record/options")" $'[client]\npassword="s3cret"'
}

# Installed packages, and their total Installed-Size in KiB.
root_packages() {
  in_root dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' |
    awk '$1 == "installed" { print $2 }' | sort
}
root_kib() {
  in_root dpkg-query -W -f='${db:Status-Status} ${Installed-Size}\n' |
    awk '$1 == "installed" { kib += $2 } END { print kib }'
}

@test "two builds varied in path, time, umask, zone and locale are the same bytes" {
  builds_were_the_same "$work/builds"
  cmp "$deb" "$work/builds/experiment-1/sqlimport_${deb_version}_$arch.deb"
  cmp "$dbgsym" "$work/builds/experiment-1/sqlimport-dbgsym_${deb_version}_$arch.deb"
  # The manual page carries the release's date, not the build's.
  assert_equal "$(page_date "$work/unpacked")" "$(release_date)"
}

@test "lintian finds nothing in the packages and the source package" {
  # The placeholder maintainer's address is in .invalid, which a site's
  # changelog keeps in its history (see the site's build); what the source
  # package can't help, debian/source/lintian-overrides says why.
  lintian --pedantic --display-info --display-experimental \
    --fail-on error,warning,info,pedantic,experimental \
    "$deb" "$dbgsym" "$work/source/sqlimport_$deb_version.dsc"
}

@test "control fields and contents" {
  local depends
  assert_equal "$(field Package)" sqlimport
  assert_equal "$(field Section)" database
  assert_equal "$(field Multi-Arch)" foreign
  [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] # Name <address>
  [ "$(field Description | wc -l)" -gt 1 ]                   # a long description
  # The client's core package alone (it holds mysql), the full client only
  # suggested; the libraries from dpkg-shlibdeps.
  depends=$(field Depends | sed 's/ ([^)]*)//g; s/, /\n/g' | sort)
  assert_equal "$depends" "$(printf '%s\n' \
    'default-mysql-client-core | virtual-mysql-client-core' \
    libbz2-1.0 libc6 libgcc-s1 liblzma5 libstdc++6 libutf8proc2 libzstd1 zlib1g)"
  assert_equal "$(field Suggests)" default-mysql-client
  assert_equal "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)" \
    "$(printf '%s\n' ./usr/bin/sqlimport \
      ./usr/share/doc/sqlimport/NEWS.Debian.gz \
      ./usr/share/doc/sqlimport/changelog.Debian.gz ./usr/share/doc/sqlimport/copyright \
      ./usr/share/doc/sqlimport/examples/1.sql ./usr/share/man/man1/sqlimport.1.gz)"
  # The licence text is the one in LICENSE.
  awk 'BEGIN { RS = "" } /^License: Expat\n/' \
    "$work/unpacked/usr/share/doc/sqlimport/copyright" |
    sed '1d; s/^ //; s/^\.$//' >"$case_dir/licence"
  sed '1,/^Copyright /d' "$repo/LICENSE" | sed '/./,$!d' | diff - "$case_dir/licence"
}

@test "built with Debian's flags, hardened, without a warning" {
  # PIE, stack protector, fortified calls, RELRO and BIND_NOW. Debian 12's
  # start files carry no CET note, so control-flow protection is not asked.
  hardening-check --nocfprotection "$SQLIMPORT"
  # Every compile and link line of both builds had dpkg-buildflags' flags.
  blhc --all "$work/builds.log"
  run grep -E '^[^ :]+:[0-9]+(:[0-9]+)?: warning: |^(dpkg|dh)[-_a-z]*: warning: ' \
    "$work/builds.log"
  assert_output ""
}

# Runs the program $1 against the stand-in at a terminal (script(1)) with
# the arguments after it, and leaves the client's arguments in $case_dir/args.
run_at_terminal() {
  local program=$1 record=$case_dir/record.tty
  shift
  rm -rf "$record"
  (cd "$case_dir/run" && with_standin && STUB_RECORD=$record \
    clean script -qec "$(printf '%q ' "$program" "$@")" /dev/null >/dev/null)
  tr '\0' ' ' <"$record/args" >"$case_dir/args"
  [ ! -e "$record/options" ] || cp "$record/options" "$case_dir/options"
}

@test "the program runs from a scratch root and its manual page renders" {
  check_run "$SQLIMPORT"
  # No built-in password: without -p none reaches the client, at a
  # terminal too, and the client's own sources apply; -p '' still asks.
  run grep -ac kelp840297 "$SQLIMPORT"
  assert_output 0
  "$SQLIMPORT" --help | grep -q '^  -p PASSWORD     password (default: none;'
  run_at_terminal "$SQLIMPORT" -path script.sql
  assert_equal "$(cat "$case_dir/args")" "-P 3306 -h localhost -uroot --database=test "
  [ ! -e "$case_dir/options" ]
  run_at_terminal "$SQLIMPORT" -p '' -path script.sql
  assert_equal "$(cat "$case_dir/args")" "-P 3306 -h localhost -uroot -p --database=test "
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \
    "$work/unpacked/usr/share/man/man1/sqlimport.1.gz" \
    >"$case_dir/man.out" 2>"$case_dir/man.err"
  assert_equal "$(cat "$case_dir/man.err")" ""
  holds "$case_dir/man.out" 'sqlimport - load one SQL script'
}

@test "installed into a clean root it brings mysql and runs it, and purges to nothing" {
  local kib file
  enter_root minbase "$work/root.$BATS_TEST_NUMBER"
  cp "$deb" "$root/tmp/"
  root_packages >"$case_dir/packages.before"
  kib=$(root_kib)
  root_apt install "/tmp/${deb##*/}" >"$case_dir/install.log" 2>&1
  root_packages >"$case_dir/packages.after"
  echo "# the install added $(comm -13 "$case_dir/packages.before" \
    "$case_dir/packages.after" | wc -l) packages, $((($(root_kib) - kib) / 1024)) MiB" >&3

  # Later releases may move the name into another package: the package's
  # dependencies must bring a mysql all the same.
  in_root sh -c 'command -v mysql'
  # The real client, and no server on the port: the client's failure,
  # reported twice.
  printf 'SELECT 1;\n' >"$root/tmp/load.sql"
  clean in_root sqlimport -h 127.0.0.1 -port 1 -u root -p x -database app \
    -path /tmp/load.sql >"$case_dir/out"
  assert_equal "$(head -n 1 "$case_dir/out")" \
    "$(expected_echo_line 3 1 127.0.0.1 root app /tmp/load.sql)"
  holds "$case_dir/out" "Can't connect"
  assert_equal "$(grep -c '^exit status 1$' "$case_dir/out")" 2

  in_root dpkg-query -L sqlimport >"$case_dir/files"
  root_apt purge --autoremove sqlimport >"$case_dir/purge.log" 2>&1
  root_packages >"$case_dir/packages.purged"
  diff "$case_dir/packages.before" "$case_dir/packages.purged"
  while read -r file; do
    [ -d "$root$file" ] || [ ! -e "$root$file" ] || fail "left behind: $file"
  done <"$case_dir/files"
}

@test "piuparts installs, removes and purges it cleanly" {
  command -v piuparts >/dev/null || skip "no piuparts here"
  local suite uri release components options=()
  clean_root_tarball minbase
  suite=$(codename)
  while read -r _ uri release components; do
    if [ "$release" = "$suite" ]; then
      options+=(--mirror "$uri $components")
    else
      options+=(--extra-repo "deb $uri $release $components")
    fi
  done < <(debian_sources)
  timeout 1800 piuparts --basetgz="$root_tarball" --distribution="$suite" \
    "${options[@]}" --tmpdir="$case_dir" "$deb" >"$case_dir/piuparts.log" 2>&1 ||
    { tail -n 40 "$case_dir/piuparts.log"; false; }
}

@test "a site named in debian/control and debian/changelog: the records agree, no password from anywhere" {
  local site=$work/site/sqlimport-$version name='Ana Site <ana@sqlimport.test>'
  local changes buildinfo
  export_tree "$site"
  # The way the design document tells a site to name itself.
  (cd "$site" &&
    sed -i "s/^Maintainer: .*/Maintainer: $name/" debian/control &&
    DEBFULLNAME='Ana Site' DEBEMAIL=ana@sqlimport.test \
      dch --local +site --distribution unstable --force-distribution \
      "Built for Ana's site." &&
    # A password in the environment, which the build must not take.
    SQLIMPORT_DEFAULT_PASSWORD=env-secret-5528 DEB_BUILD_OPTIONS=parallel=$(nproc) \
      dpkg-buildpackage -us -uc -b) >"$case_dir/build.log" 2>&1
  local site_version=${deb_version}+site1
  local site_deb=$work/site/sqlimport_${site_version}_$arch.deb
  local site_dbgsym=$work/site/sqlimport-dbgsym_${site_version}_$arch.deb
  changes=$work/site/sqlimport_${site_version}_$arch.changes
  buildinfo=$work/site/sqlimport_${site_version}_$arch.buildinfo
  assert_equal "$(field Maintainer "$site_deb")" "$name"
  assert_equal "$(field Maintainer "$site_dbgsym")" "$name"
  holds "$changes" "Maintainer: $name"
  holds "$changes" "Changed-By: $name"
  dpkg -x "$site_deb" "$case_dir/site"
  run zgrep '^ -- ' "$case_dir/site/usr/share/doc/sqlimport/changelog.Debian.gz"
  assert_line --index 0 --regexp "^ -- $name  [A-Z]"
  # A real address leaves lintian nothing to say about any of the records.
  lintian --pedantic --display-info --fail-on error,warning,info,pedantic \
    "$changes" "$buildinfo"
  # No password, as in every package: none of the records or the program
  # holds the one in the environment, and none reaches the client.
  run grep -rl env-secret-5528 "$changes" "$buildinfo" "$case_dir/site"
  assert_output ""
  (cd "$case_dir/run" && with_standin && STUB_RECORD=$case_dir/record \
    clean "$case_dir/site/usr/bin/sqlimport" -path script.sql >/dev/null)
  [ -e "$case_dir/record/args" ]
  [ ! -e "$case_dir/record/options" ]
  rm -rf "$work/site"
}

@test "a source package made from a used tree holds the release's files alone" {
  local used=$work/used/sqlimport-$version
  export_tree "$used"
  # What the README's builds, a package build and a user leave behind.
  mkdir -p "$used/build/demo" "$used/build-site" "$used/obj-x86_64-linux-gnu" \
    "$used/debian/sqlimport/usr/bin" "$used/scratch"
  echo 'SQLIMPORT_DEFAULT_PASSWORD:STRING=site-secret' >"$used/build-site/CMakeCache.txt"
  printf '[client]\npassword=secret\n' >"$used/.my.cnf"
  touch "$used/build/demo/sqlimport" "$used/debian/sqlimport.debhelper.log" \
    "$used/hello.sql" "$used/scratch/notes"
  mkdir "$work/used/out"
  bash "$used/scripts/source-package.sh" "$work/used/out" >"$case_dir/source.log" 2>&1
  # The release's files, .gitignore included, and debian/ as they hold it.
  tar -tJf "$work/used/out/sqlimport_$version.orig.tar.xz" |
    sed -n "s|^sqlimport-$version/||; /[^/]\$/p" >"$case_dir/files"
  LC_ALL=C sort "$case_dir/files" | diff "$used/MANIFEST" -
  tar -tJf "$work/used/out/sqlimport_$deb_version.debian.tar.xz" | sed '/\/$/d' |
    LC_ALL=C sort | diff <(grep '^debian/' "$used/MANIFEST") -
  rm -rf "$work/used"
}

# dpkg-buildpackage -S in the tree $1 (its parent holds the original
# tarball), as a sponsor runs it.
source_build() { (cd "$1" && dpkg-buildpackage -S -us -uc) 2>&1; }

@test "dpkg-buildpackage -S stops in a used checkout, naming what it would ship, and in a clean one makes the release's source package" {
  local top=$work/checkout tree=$work/checkout/sqlimport-$version file
  export_checkout "$tree"
  # The original tarball and the source package, as the README says.
  mkdir "$top/made"
  bash "$tree/scripts/source-package.sh" "$top/made" >"$case_dir/source.log" 2>&1 ||
    { tail -n 30 "$case_dir/source.log"; false; }
  cp "$top/made/sqlimport_$version.orig.tar.xz" "$top/"
  # What a user leaves in a checkout: a password, a scratch file under
  # debian/, an edit not committed, a log git ignores.
  printf '[client]\npassword=secret\n' >"$tree/.my.cnf"
  mkdir "$tree/debian/scratch"
  echo notes >"$tree/debian/scratch/x"
  echo '# changed' >>"$tree/README.md"
  echo debug.log >>"$tree/.git/info/exclude"
  echo trace >"$tree/debug.log"
  # Under debian/, the package build stops before dpkg-source packs it.
  run source_build "$tree"
  assert_failure
  assert_line "?? debian/scratch/x"
  rm -r "$tree/debian/scratch"
  # Outside it, dpkg-source stops on whatever the original tarball lacks.
  run source_build "$tree"
  assert_failure
  assert_output --partial "aborting due to unexpected upstream changes"
  for file in .my.cnf README.md debug.log; do
    assert_line " sqlimport-$version/$file"
  done
  [ ! -e "$top/sqlimport_$deb_version.dsc" ]
  # A clean checkout, though made under umask 077: the same source package,
  # the original tarball as it was.
  git -C "$tree" checkout -q README.md
  rm "$tree/.my.cnf" "$tree/debug.log"
  chmod -R go-rwx "$tree"
  (umask 077 && source_build "$tree") >"$case_dir/build.log" ||
    { tail -n 30 "$case_dir/build.log"; false; }
  for file in "sqlimport_$version.orig.tar.xz" "sqlimport_$deb_version.debian.tar.xz" \
    "sqlimport_$deb_version.dsc"; do
    cmp "$top/made/$file" "$top/$file"
  done
  rm -rf "$top"
}

@test "the source package is the same bytes under umask 077 and 022" {
  local mask file
  for mask in 022 077; do
    (umask "$mask" && mkdir "$case_dir/$mask" "$case_dir/out$mask" &&
      tar -C "$work/source/sqlimport-$version" -cf - . |
      tar -C "$case_dir/$mask" --no-same-permissions -xf - &&
      bash "$case_dir/$mask/scripts/source-package.sh" "$case_dir/out$mask") \
      >"$case_dir/source$mask.log" 2>&1 ||
      { tail -n 30 "$case_dir/source$mask.log"; false; }
  done
  for file in "sqlimport_$version.orig.tar.xz" "sqlimport_$deb_version.debian.tar.xz" \
    "sqlimport_$deb_version.dsc"; do
    cmp "$case_dir/out022/$file" "$case_dir/out077/$file"
  done
  # Folders and programs 0755, other files 0644.
  run sh -c "tar -tvJf '$case_dir/out077/sqlimport_$deb_version.debian.tar.xz' |
    grep -v -E '^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--) 0/0 '"
  assert_output ""
}

# Builds the tree in a fresh root of Debian's build daemons' kind at the
# path $2 after `apt-get build-dep $1 ./`, as an unprivileged user with
# the settings $3 (VAR=VALUE words), on every CPU (as the build daemons
# do), and keeps the packages in
# $case_dir/$4, the log in $case_dir/$4.log and the packages installed in
# $case_dir/$4.packages.
# shellcheck disable=SC2086 # $1 and $3 are words
build_in_clean_root() {
  local profile=$1 path=$2 settings=$3 name=$4
  enter_root buildd "$work/root.$BATS_TEST_NUMBER.$name"
  export_tree "$root$path"
  in_root useradd --create-home builder
  in_root chown -R builder: "${path%/*}"
  root_apt build-dep $profile "$path" >"$case_dir/$name.deps.log" 2>&1 ||
    unreachable "apt-get could not install the build dependencies" "$case_dir/$name.deps.log"
  in_root dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' |
    awk '$1 == "installed" { print $2 }' >"$case_dir/$name.packages"
  in_root setpriv --reuid=builder --regid=builder --init-groups \
    env HOME=/home/builder $settings sh -c \
    "export DEB_BUILD_OPTIONS=\"\${DEB_BUILD_OPTIONS:-} parallel=$(nproc)\" &&
     cd '$path' && dpkg-buildpackage -us -uc -b" >"$case_dir/$name.log" 2>&1 ||
    { tail -n 60 "$case_dir/$name.log"; return 1; }
  mkdir "$case_dir/$name"
  cp "$root${path%/*}"/*.deb "$case_dir/$name/"
}

@test "builds in clean build roots: with its tests, and without its test tools to the same bytes" {
  local started=$SECONDS
  build_in_clean_root "" "/build/sqlimport-$version" "" first
  echo "# a clean-root build with the tests: $((SECONDS - started)) s" >&3
  # What the tests run came from Build-Depends.
  grep -qx mariadb-client-core "$case_dir/first.packages"
  grep -q 'tests passed' "$case_dir/first.log"
  # The nocheck profile needs none of the test tools, and, built elsewhere
  # and later, gives the very same packages: the tests change nothing in
  # them.
  build_in_clean_root "-P nocheck" "/srv/other/longer/path/sqlimport-$version" \
    "DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS=nocheck" nocheck
  run grep -xE 'bats|libgtest-dev|libseccomp-dev|mariadb-client-core' \
    "$case_dir/nocheck.packages"
  assert_output ""
  cmp "$case_dir/first/sqlimport_${deb_version}_$arch.deb" \
    "$case_dir/nocheck/sqlimport_${deb_version}_$arch.deb"
  cmp "$case_dir/first/sqlimport-dbgsym_${deb_version}_$arch.deb" \
    "$case_dir/nocheck/sqlimport-dbgsym_${deb_version}_$arch.deb"
}

@test "the README's source build runs in a root with only what it lists, scdoc added after configuring" {
  local block packages=()
  enter_root minbase "$work/root.$BATS_TEST_NUMBER"
  # The packages its apt-get line names, and the lines of its block.
  block=$(sed -n '/^- \*\*From source\*\*/,/^  ```$/p' "$repo/README.md")
  read -r -a packages < <(tr '\n' ' ' <<<"$block" | grep -o 'apt-get install [^`]*' |
    cut -d' ' -f3-)
  [ "${#packages[@]}" -gt 2 ]
  root_apt install --no-install-recommends "${packages[@]}" >"$case_dir/install.log" 2>&1 ||
    unreachable "apt-get could not install the README's list" "$case_dir/install.log"
  sed -n '/^  ```sh$/,/^  ```$/ { /```/d; s/^  //; p }' <<<"$block" >"$root/build.sh"
  [ "$(wc -l <"$root/build.sh")" = 3 ]
  cp -a "$work/source/sqlimport-$version" "$root/src"
  # Configured without scdoc, which comes only then: the build still makes
  # the manual page.
  in_root sh -c 'cd /src && head -n 1 /build.sh | sh -ex' >"$case_dir/build.log" 2>&1 ||
    { tail -n 40 "$case_dir/build.log"; false; }
  root_apt install --no-install-recommends scdoc >>"$case_dir/install.log" 2>&1 ||
    unreachable "apt-get could not install scdoc" "$case_dir/install.log"
  in_root sh -c 'cd /src && sed 1d /build.sh | sh -ex' >>"$case_dir/build.log" 2>&1 ||
    { tail -n 40 "$case_dir/build.log"; false; }
  assert_equal "$(in_root /usr/local/bin/sqlimport --version)" \
    "sqlimport $(release_version)"
  in_root /usr/local/bin/sqlimport --help | grep -q '^  -p PASSWORD     password (default: none;'
  run file -b "$root/usr/local/bin/sqlimport"
  assert_output --partial ", stripped"
  zcat "$root/usr/local/share/man/man1/sqlimport.1.gz" | grep -q '^\.TH "sqlimport" "1"'
}

# Podman's settings for the autopkgtest's testbed, in $work/podman: its
# own store (vfs: plain copies, no mount left behind), and runc, which
# runs on cgroup v1 and hybrid hosts where crun refuses.
podman_settings() {
  local dir=$work/podman
  mkdir -p "$dir"
  printf '[engine]\nruntime = "runc"\n' >"$dir/containers.conf"
  printf '[storage]\ndriver = "vfs"\ngraphroot = "%s"\nrunroot = "%s"\n' \
    "$dir/storage" "$dir/run" >"$dir/storage.conf"
  export CONTAINERS_CONF=$dir/containers.conf CONTAINERS_STORAGE_CONF=$dir/storage.conf
}

@test "the autopkgtest passes in a container of its own, against a real server" {
  command -v autopkgtest >/dev/null || skip "no autopkgtest here"
  command -v podman >/dev/null || skip "no podman here"
  local tree=$work/source/sqlimport-$version image=localhost/sqlimport-testbed depends local_deb
  local -a needs
  enter_root minbase "$work/root.$BATS_TEST_NUMBER"
  # A testbed may have no /etc/hosts: the test's server looks nothing up.
  rm "$root/etc/hosts"
  # No service starts when a package is installed, as in a build root.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  # What each test depends on, fetched as apt chooses it for that test
  # alone, as autopkgtest installs it (so the package's own dependency is
  # the one it names, not one that another test's packages provide), and
  # what autopkgtest installs in the testbed for itself, while the mirror
  # can be reached; and an init, with which the container boots as a
  # machine does (podman's backend declares isolation-container only with
  # --init).
  cp "$deb" "$root/tmp/"
  local_deb=/tmp/${deb##*/}
  : >"$case_dir/download.log"
  while read -r depends; do
    read -r -a needs <<<"${depends//[,]/ }"
    needs=("${needs[@]/#@/$local_deb}")
    root_apt install --download-only "${needs[@]}" >>"$case_dir/download.log" 2>&1 ||
      unreachable "apt-get could not fetch what the tests depend on" "$case_dir/download.log"
  done < <(sed -n 's/^Depends: //p' "$tree/debian/tests/control")
  root_apt install --download-only apt-utils dpkg-dev >>"$case_dir/download.log" 2>&1 &&
    root_apt install --no-install-recommends sysvinit-core procps \
      >>"$case_dir/download.log" 2>&1 ||
    unreachable "apt-get could not fetch what the tests depend on" "$case_dir/download.log"
  podman_settings
  tar -C "$root" --exclude='./proc/*' --exclude='./dev/shm/*' \
    --exclude='./var/cache/apt/archives/*' -c . | podman import - "$image" >/dev/null
  # The testbed is that root in a container: no network but its loopback
  # (the packages come from the kept archives, mounted where apt looks),
  # limits it may set without CAP_SYS_RESOURCE, and stopped at once, being
  # thrown away.
  local files procs
  files=$(ulimit -Hn) procs=$(ulimit -Hu)
  [ "$files" = unlimited ] || [ "$files" -gt 16384 ] && files=16384
  [ "$procs" = unlimited ] || [ "$procs" -gt 16384 ] && procs=16384
  timeout 1800 autopkgtest --output-dir="$case_dir/autopkgtest" "$deb" "$tree/" \
    -- podman --init "$image" --network=none --stop-signal=SIGKILL \
    --ulimit="nofile=$files:$files" --ulimit="nproc=$procs:$procs" \
    --volume="$cache/archives:/var/cache/apt/archives" \
    >"$case_dir/autopkgtest.log" 2>&1 ||
    { tail -n 60 "$case_dir/autopkgtest.log"; false; }
  run grep -E '^(help-and-version|import) +PASS' "$case_dir/autopkgtest/summary"
  assert_equal "${#lines[@]}" 2
}
