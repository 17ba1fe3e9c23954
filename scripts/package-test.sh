#!/usr/bin/env bash
# Builds the Debian package from the release build (CMake preset `release`),
# runs lintian on it, checks its control fields and contents, installs it
# into a scratch root and, as a user would, with
# `apt-get install ./sqlimport_*.deb`, and runs each installed program
# against the recording stand-in client (demo/tests/standin/mysql). Every
# package the install added to the machine is purged again on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=/dev/null
source demo/tests/echo_line.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
build=$repo/build
work=$(mktemp -d)
# apt reads the local package as its unprivileged user.
chmod 755 "$work"
failures=0

fail() {
  echo "package test: $*"
  failures=$((failures + 1))
}

installed_packages() {
  dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' |
    awk '$1 == "installed" { print $2 }' | sort
}

cleanup() {
  local status=$? added=()
  if [ -f "$work/before" ]; then
    mapfile -t added < <(installed_packages | comm -13 "$work/before" -)
  fi
  if [ "${#added[@]}" -gt 0 ]; then
    echo "package test: purging ${added[*]}"
    if ! DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${added[@]}" \
      >"$work/purge.log" 2>&1; then
      cat "$work/purge.log"
      status=1
    fi
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- build ---------------------------------------------------------------
if ! (cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
debs=("$work"/pkg/sqlimport_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package test: expected one sqlimport_*.deb, found: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}

# --- lintian ---------------------------------------------------------------
# Every error and warning counts, except the ones about the placeholder
# maintainer address a build gets unless SQLIMPORT_MAINTAINER names a real one.
suppress=()
if [[ "$(dpkg-deb -f "$deb" Maintainer)" == *@localhost\> ]]; then
  suppress=(--suppress-tags "bogus-mail-host,bogus-mail-host-in-debian-changelog")
fi
lintian --fail-on error,warning "${suppress[@]}" "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian:"$'\n'"$(cat "$work/lintian.log")"

# --- control fields and contents -----------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sqlimport ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = database ] || fail "Section is '$(field Section)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[ "$(field Description | wc -l)" -gt 1 ] ||
  fail "Description has no long description"
depends=$(field Depends)
for wanted in 'default-mysql-client | mariadb-client | mysql-client' \
  libutf8proc2 libc6; do
  [[ ", $depends," == *", $wanted"[\ ,]* ]] ||
    fail "Depends lacks '$wanted': $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for file in ./usr/bin/sqlimport ./usr/share/man/man1/sqlimport.1.gz \
  ./usr/share/doc/sqlimport/copyright ./usr/share/doc/sqlimport/changelog.gz; do
  grep -qx "$file" <<<"$contents" || fail "$file is not in the package"
done

# --- the recording stand-in client and a script to load --------------------
mkdir "$work/run"
printf 'CREATE TABLE t (id INT);\n' >"$work/run/script.sql"
record=$work/record
standin_path="$repo/demo/tests/standin:$PATH"

# Runs an installed program with a password, a database and a relative path
# (relative, so lowering it cannot change it) and checks what the client got.
check_run() {
  local program=$1 out expected
  rm -rf "$record"
  out=$(cd "$work/run" && PATH=$standin_path STUB_RECORD=$record \
    "$program" -database App -p S3cret -path script.sql)
  expected=$(expected_echo_line 3 3306 localhost root app script.sql)
  [ "$out" = "$expected" ] ||
    fail "$program printed:"$'\n'"$out"$'\n'"instead of:"$'\n'"$expected"
  [ "$(tr '\0' '\n' <"$record/args" 2>/dev/null)" = "$(printf '%s\n' \
    --defaults-extra-file=/dev/fd/3 -P 3306 -h localhost -uroot \
    --database=app)" ] || fail "$program gave the client other arguments"
  cmp -s "$work/run/script.sql" "$record/stdin" ||
    fail "$program did not feed the script to the client"
  grep -qx 'password="s3cret"' "$record/options" 2>/dev/null ||
    fail "$program did not pass the password in the option file"
}

# --- into a scratch root --------------------------------------------------
dpkg -x "$deb" "$work/root"
# PIE, stack protector, RELRO and BIND_NOW. Debian 12's start files carry no
# CET note, and fortification counts as missing wherever the compiler proved
# the sizes, so those two are not asked for.
hardening-check --nocfprotection --nofortify "$work/root/usr/bin/sqlimport" \
  >"$work/hardening.log" 2>&1 ||
  fail "hardening-check:"$'\n'"$(cat "$work/hardening.log")"
check_run "$work/root/usr/bin/sqlimport"

# --- onto the machine, as a user does -------------------------------------
if dpkg-query -W -f='${db:Status-Status}' sqlimport 2>/dev/null |
  grep -qx installed; then
  echo "package test: sqlimport is already installed here; purge it first"
  exit 1
fi
installed_packages >"$work/before"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" \
  >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  exit 1
fi
check_run /usr/bin/sqlimport

# Invoked by its full name, the program looks for 1.sql beside itself; there
# is none, so the failure report names it and comes twice.
out=$(cd "$work/run" && PATH=$standin_path /usr/bin/sqlimport)
[ "$(head -n 1 <<<"$out")" = "$(expected_echo_line 3 3306 localhost root \
  test /usr/bin/1.sql)" ] ||
  fail "default script is not /usr/bin/1.sql:"$'\n'"$out"
[ "$(grep -c '^exit status ' <<<"$out")" -eq 2 ] ||
  fail "failure report is not printed twice:"$'\n'"$out"

page=/usr/share/man/man1/sqlimport.1.gz
if [ -f "$page" ]; then
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || fail "man warns:"$'\n'"$(cat "$work/man.err")"
  grep -q 'sqlimport - load one SQL script' <<<"$text" ||
    fail "installed manual page does not render"
else
  fail "$page is not installed"
fi

if [ "$failures" -gt 0 ]; then
  echo "package test: $failures check(s) failed"
  exit 1
fi
echo "package test: $(basename "$deb") built, installed and run: ok"
