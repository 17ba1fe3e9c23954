#!/usr/bin/env bats
# The Debian package, built from a copy of this tree the way Debian builds
# it (dpkg-buildpackage, debian/) and checked the way a Debian reviewer
# does. reprotest builds it twice, the second build varied in everything
# but the user; both must give the same bytes, debug symbols included. The
# first build's packages are then checked: lintian, the control fields and
# contents, the hardening and the compiler's flags (hardening-check, blhc),
# the program run from a scratch root against the recording stand-in, and
# the package installed into a clean Debian root (mmdebstrap from this
# machine's Debian mirrors): the client comes along and runs, and a purge
# leaves the root as it was; piuparts checks the same its own way. A third
# build, with the package's tests, takes a site's maintainer and default
# password. Run by scripts/package-test.sh, as root.
# shellcheck disable=SC2154 # case_dir: see harness.bash
# shellcheck disable=SC2016 # the fields of dpkg-query's and apt's formats

setup_file() {
  load release_build
  # apt and piuparts read the packages as unprivileged users.
  work=$(mktemp -d /tmp/sqlimport-package.XXXXXX)
  chmod 755 "$work"
  version=$(release_version)
  arch=$(dpkg --print-architecture)
  export work version arch
  export_tree "$work/source/sqlimport-$version"
  build_twice "$work/builds" "DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b" \
    '../*.deb' "$work/source/sqlimport-$version"
  export deb=$work/builds/control/sqlimport_${version}_$arch.deb
  export dbgsym=$work/builds/control/sqlimport-dbgsym_${version}_$arch.deb
  if [ ! -f "$deb" ] || [ ! -f "$dbgsym" ]; then
    tail -n 60 "$work/builds.log"
    return 1
  fi
  # The source package, for lintian.
  (cd "$work/source" && dpkg-source -b "sqlimport-$version") >/dev/null
  dpkg -x "$deb" "$work/unpacked"
  export SQLIMPORT=$work/unpacked/usr/bin/sqlimport
}

setup() {
  load harness
  load release_build
  start_case
  # shellcheck source=/dev/null
  source "$BATS_TEST_DIRNAME/echo_line.sh"
  mkdir "$case_dir/run"
  printf 'CREATE TABLE t (id INT);\n' >"$case_dir/run/script.sql"
  mounted=()
}

teardown() {
  local target
  # Unmounted before anything is removed; a folder that stays mounted stays.
  for target in "${mounted[@]}"; do umount "$target" || return; done
  [ -z "${root:-}" ] || rm -rf --one-file-system "$root"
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

# A case that needs Debian's mirror is skipped without it, but in CI.
unreachable() {
  if [ "${CI:-}" = true ]; then
    tail -n 30 "$2"
    fail "$1"
  fi
  skip "$1"
}

# This machine's Debian release, and its Debian sources as sources.list
# lines.
# shellcheck source=/dev/null
codename() { (. /etc/os-release && echo "$VERSION_CODENAME"); }
debian_sources() {
  apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Created-By: Packages' 'Origin: Debian' | sort -u
}

# A minimal root of this machine's Debian release, made once per run with
# its package lists, in $work/root.tar.gz.
make_clean_root() {
  [ "$(id -u)" = 0 ] || skip "making and entering a root needs root"
  [ ! -f "$work/root.tar.gz" ] || return 0
  local sources
  mapfile -t sources < <(debian_sources)
  mmdebstrap --variant=minbase --skip=cleanup/apt/lists \
    "$(codename)" "$work/root.new.tar.gz" \
    "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
    unreachable "mmdebstrap could not make a clean root" "$work/mmdebstrap.log"
  mv "$work/root.new.tar.gz" "$work/root.tar.gz"
}

# The clean root unpacked for this case in $root (beside the case's folder,
# whose files a failed case shows), with /proc mounted.
enter_clean_root() {
  make_clean_root
  root=$work/root.$BATS_TEST_NUMBER
  mkdir "$root"
  tar -C "$root" -xzf "$work/root.tar.gz"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t proc proc "$root/proc"
  mounted=("$root/proc")
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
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
  cmp "$deb" "$work/builds/experiment-1/sqlimport_${version}_$arch.deb"
  cmp "$dbgsym" "$work/builds/experiment-1/sqlimport-dbgsym_${version}_$arch.deb"
  # The manual page carries the release's date, not the build's.
  assert_equal "$(page_date "$work/unpacked")" "$(release_date)"
}

@test "lintian finds nothing in the packages but the placeholder maintainer" {
  # Unless SQLIMPORT_MAINTAINER names a real one (see the site's build).
  lintian --pedantic --display-info --fail-on error,warning,info,pedantic \
    --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog \
    "$deb" "$dbgsym" "$work/source/sqlimport_$version.dsc"
}

@test "control fields and contents" {
  local depends
  assert_equal "$(field Package)" sqlimport
  assert_equal "$(field Section)" database
  [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] # Name <address>
  [ "$(field Description | wc -l)" -gt 1 ]                   # a long description
  # The client's core package alone (it holds mysql), the full client only
  # suggested; the libraries from dpkg-shlibdeps.
  depends=$(field Depends | sed 's/ ([^)]*)//g; s/, /\n/g' | sort)
  assert_equal "$depends" "$(printf '%s\n' \
    'default-mysql-client-core | virtual-mysql-client-core' libc6 libutf8proc2)"
  assert_equal "$(field Suggests)" default-mysql-client
  assert_equal "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)" \
    "$(printf '%s\n' ./usr/bin/sqlimport \
      ./usr/share/doc/sqlimport/changelog.gz ./usr/share/doc/sqlimport/copyright \
      ./usr/share/doc/sqlimport/examples/1.sql ./usr/share/man/man1/sqlimport.1.gz)"
  # The licence text is the one in LICENSE.
  sed -n '/^License: Expat$/,$ { /^License:/d; s/^ //; s/^\.$//; p }' \
    "$work/unpacked/usr/share/doc/sqlimport/copyright" >"$case_dir/licence"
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

@test "the program runs from a scratch root and its manual page renders" {
  check_run "$SQLIMPORT"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \
    "$work/unpacked/usr/share/man/man1/sqlimport.1.gz" \
    >"$case_dir/man.out" 2>"$case_dir/man.err"
  assert_equal "$(cat "$case_dir/man.err")" ""
  holds "$case_dir/man.out" 'sqlimport - load one SQL script'
}

@test "installed into a clean root it brings mysql and runs it, and purges to nothing" {
  local kib file
  enter_clean_root
  cp "$deb" "$root/tmp/"
  root_packages >"$case_dir/packages.before"
  kib=$(root_kib)
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    "/tmp/${deb##*/}" >"$case_dir/install.log" 2>&1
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
  in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q --autoremove \
    sqlimport >"$case_dir/purge.log" 2>&1
  root_packages >"$case_dir/packages.purged"
  diff "$case_dir/packages.before" "$case_dir/packages.purged"
  while read -r file; do
    [ -d "$root$file" ] || [ ! -e "$root$file" ] || fail "left behind: $file"
  done <"$case_dir/files"
}

@test "piuparts installs, removes and purges it cleanly" {
  command -v piuparts >/dev/null || skip "no piuparts here"
  local suite uri release components options=()
  make_clean_root
  suite=$(codename)
  while read -r _ uri release components; do
    if [ "$release" = "$suite" ]; then
      options+=(--mirror "$uri $components")
    else
      options+=(--extra-repo "deb $uri $release $components")
    fi
  done < <(debian_sources)
  timeout 1800 piuparts --basetgz="$work/root.tar.gz" --distribution="$suite" \
    "${options[@]}" --tmpdir="$case_dir" "$deb" >"$case_dir/piuparts.log" 2>&1 ||
    { tail -n 40 "$case_dir/piuparts.log"; false; }
}

@test "a site's maintainer and default password reach the package" {
  local site=$work/site/sqlimport-$version name='Ana Site <ana@sqlimport.test>'
  local password="Site's \$PATH;\"x\\"
  export_tree "$site"
  # With the package's own tests, which a plain dpkg-buildpackage runs.
  (cd "$site" && SQLIMPORT_MAINTAINER=$name SQLIMPORT_DEFAULT_PASSWORD=$password \
    dpkg-buildpackage -us -uc -b) >"$case_dir/build.log" 2>&1
  local site_deb=$work/site/sqlimport_${version}_$arch.deb
  local site_dbgsym=$work/site/sqlimport-dbgsym_${version}_$arch.deb
  assert_equal "$(field Maintainer "$site_deb")" "$name"
  assert_equal "$(field Maintainer "$site_dbgsym")" "$name"
  dpkg -x "$site_deb" "$case_dir/site"
  run zgrep '^ -- ' "$case_dir/site/usr/share/doc/sqlimport/changelog.gz"
  assert_output --regexp "^ -- $name  [A-Z]"
  refute_output --partial '@localhost'
  # A real address leaves lintian nothing to say.
  lintian --pedantic --display-info --fail-on error,warning,info,pedantic \
    "$site_deb" "$site_dbgsym"
  # Without -p, the built-in password: as given, not lowered.
  (cd "$case_dir/run" && with_standin && STUB_RECORD=$case_dir/record \
    clean "$case_dir/site/usr/bin/sqlimport" -path script.sql >/dev/null)
  assert_equal "$(cat "$case_dir/record/options")" \
    "$(printf '[client]\npassword="%s"' "Site's \$PATH;\\\"x\\\\")"
  rm -rf "$work/site"
}
