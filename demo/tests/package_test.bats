#!/usr/bin/env bats
# The Debian package, built with cpack from the release build in
# $SQLIMPORT_BUILD: lintian, its control fields and contents, the hardened
# binary, and each installed program run against the recording stand-in
# client, from a scratch root and installed as a user does, with
# `apt-get install ./sqlimport_*.deb`. Every package the install added to the
# machine is purged again. Run by scripts/package-test.sh, as root.
# shellcheck disable=SC2154 # case_dir: see harness.bash

setup_file() {
  # apt reads the local package as its unprivileged user.
  package_dir=$(mktemp -d)
  chmod 755 "$package_dir"
  export package_dir
  (cd "${SQLIMPORT_BUILD:?the release build}" && cpack -G DEB -B "$package_dir") \
    >"$package_dir/cpack.log" 2>&1 || {
    cat "$package_dir/cpack.log"
    return 1
  }
  local debs=("$package_dir"/sqlimport_*.deb)
  if [ "${#debs[@]}" != 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one sqlimport_*.deb, found: ${debs[*]}"
    return 1
  fi
  export deb=${debs[0]}
}

setup() {
  load harness
  start_case
  # shellcheck source=/dev/null
  source "$BATS_TEST_DIRNAME/echo_line.sh"
  mkdir "$case_dir/run"
  printf 'CREATE TABLE t (id INT);\n' >"$case_dir/run/script.sql"
}

teardown() { end_case; }

field() { dpkg-deb -f "$deb" "$1"; }

installed_packages() {
  dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' |
    awk '$1 == "installed" { print $2 }' | sort
}

# Runs a program of the package with a password, a database and a relative
# path (relative, so lowering it cannot change it) and checks what the
# client got.
check_run() {
  local record=$case_dir/record
  rm -rf "$record"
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

@test "lintian finds no error or warning" {
  # But the placeholder maintainer address a build gets unless
  # SQLIMPORT_MAINTAINER names a real one.
  local suppress=()
  if [[ "$(field Maintainer)" == *@localhost\> ]]; then
    suppress=(--suppress-tags "bogus-mail-host,bogus-mail-host-in-debian-changelog")
  fi
  lintian --fail-on error,warning "${suppress[@]}" "$deb"
}

@test "control fields and contents" {
  local wanted file contents
  assert_equal "$(field Package)" sqlimport
  assert_equal "$(field Section)" database
  [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] # Name <address>
  [ "$(field Description | wc -l)" -gt 1 ]                   # a long description
  for wanted in 'default-mysql-client | mariadb-client | mysql-client' \
    libutf8proc2 libc6; do
    [[ ", $(field Depends)," == *", $wanted"[\ ,]* ]]
  done
  contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
  for file in ./usr/bin/sqlimport ./usr/share/man/man1/sqlimport.1.gz \
    ./usr/share/doc/sqlimport/copyright ./usr/share/doc/sqlimport/changelog.gz; do
    grep -qx "$file" <<<"$contents"
  done
}

@test "hardened binary that runs from a scratch root" {
  dpkg -x "$deb" "$case_dir/root"
  # PIE, stack protector, RELRO and BIND_NOW. Debian 12's start files carry
  # no CET note, and fortification counts as missing wherever the compiler
  # proved the sizes, so those two are not asked for.
  hardening-check --nocfprotection --nofortify "$case_dir/root/usr/bin/sqlimport"
  check_run "$case_dir/root/usr/bin/sqlimport"
}

@test "installed with apt-get it runs and its manual page renders" {
  if [ "$(dpkg-query -W -f='${db:Status-Status}' sqlimport 2>/dev/null)" = installed ]; then
    fail "sqlimport is already installed here; purge it first"
  fi
  installed_packages >"$BATS_FILE_TMPDIR/before"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$case_dir/install.log" 2>&1
  check_run /usr/bin/sqlimport

  # Invoked by its full name, the program looks for 1.sql beside itself;
  # there is none, so the failure report names it and comes twice.
  (cd "$case_dir/run" && with_standin && clean /usr/bin/sqlimport >"$case_dir/out")
  assert_equal "$(head -n 1 "$case_dir/out")" \
    "$(expected_echo_line 3 3306 localhost root test /usr/bin/1.sql)"
  assert_equal "$(grep -c '^exit status ' "$case_dir/out")" 2

  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man1/sqlimport.1.gz \
    >"$case_dir/man.out" 2>"$case_dir/man.err"
  assert_equal "$(cat "$case_dir/man.err")" ""
  holds "$case_dir/man.out" 'sqlimport - load one SQL script'
}

# What the install added goes again, whether the case passed or not.
teardown_file() {
  local added=()
  if [ -f "$BATS_FILE_TMPDIR/before" ]; then
    mapfile -t added < <(installed_packages | comm -13 "$BATS_FILE_TMPDIR/before" -)
  fi
  if [ "${#added[@]}" -gt 0 ]; then
    echo "# purging ${added[*]}" >&3
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${added[@]}" >/dev/null
  fi
  rm -rf "$package_dir"
}
