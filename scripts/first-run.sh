#!/usr/bin/env bash
# A first look at sqlimport: installs what is missing (the server, the
# client and what the build needs; not the test kit), builds the tool,
# starts a throwaway MariaDB server, loads examples/1.sql with sqlimport and
# shows the rows it loaded. The server is stopped and removed at the end,
# also on failure or Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh first-run

# A build directory of its own, without the tests, which need the test
# kit; the test command's build/ keeps them.
build="build-first-run"
echo "== building sqlimport in $build/ (CMake preset release, no tests)"
cmake --preset release -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target sqlimport >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/sqlimport-first-run.XXXXXX")
# The server's user goes through it to its own folder.
chmod 711 "$work"
sandbox=$work/server
cleanup() {
  bash scripts/mariadb-sandbox.sh stop "$sandbox"
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== starting a throwaway MariaDB server"
BUILD_DIR=$build bash scripts/mariadb-sandbox.sh start "$sandbox" >/dev/null
# shellcheck source=/dev/null
source "$sandbox/env"
echo "   127.0.0.1:$SANDBOX_PORT, data in $sandbox (removed at the end)"

# Deployed the usual way: the script as 1.sql beside the binary. Host, user,
# password (the build's default) and database (test) are the defaults; the
# port is given only when 3306 was taken.
app=$work/app
mkdir "$app"
cp "$build/demo/source/sqlimport" examples/1.sql "$app/"
args=()
[ "$SANDBOX_PORT" = 3306 ] || args=(-port "$SANDBOX_PORT")
echo "== $app/sqlimport${args[*]:+ ${args[*]}}"
"$app/sqlimport" "${args[@]}"

echo "== the rows it loaded (test.books)"
mariadb --defaults-file="$SANDBOX_CNF" --default-character-set=utf8mb4 \
  --table test -e 'SELECT * FROM books ORDER BY id'
echo "== done; the server is stopped and removed now"
