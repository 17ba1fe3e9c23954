#!/usr/bin/env bash
# A throwaway MariaDB server in a folder of its own, for tests and demos.
#
#   scripts/mariadb-sandbox.sh start DIR [PORT]
#   scripts/mariadb-sandbox.sh stop DIR
#
# start: installs mariadb-server and mariadb-client when missing, creates DIR,
# starts mariadbd as root bound to 127.0.0.1 on PORT (default: 3306 when it
# is free, else a free port) with its socket and data in DIR and no binary
# log, gives root@localhost and root@127.0.0.1 the password SANDBOX_PASSWORD
# (default: the build's default password from ${BUILD_DIR:-build}/CMakeCache.txt,
# else kelp840297), creates the database `test` and writes DIR/env, which a
# shell can source: SANDBOX_PORT, SANDBOX_SOCKET, SANDBOX_PASSWORD,
# SANDBOX_DIR, and SANDBOX_CNF (an option file for admin access over the
# socket: mariadb --defaults-file="$SANDBOX_CNF").
#
# stop: stops the server started in DIR, and no other, and removes DIR.
# Callers stop it from a trap, so that it goes away on failure and Ctrl-C:
#   trap 'scripts/mariadb-sandbox.sh stop "$dir"' EXIT
set -euo pipefail

readonly kMarker=.sqlimport-sandbox
readonly kDefaultPassword=kelp840297

die() {
  echo "mariadb-sandbox: $*" >&2
  exit 1
}

usage() {
  die "usage: $0 start DIR [PORT] | stop DIR"
}

ensure_packages() {
  command -v mariadbd >/dev/null && command -v mariadb-install-db >/dev/null &&
    command -v mariadb >/dev/null && return 0
  [ "$(id -u)" -eq 0 ] || die "mariadb-server is missing and only root can install it"
  echo "installing: mariadb-server mariadb-client"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    mariadb-server mariadb-client >/dev/null
  # The package starts the machine's own server; that one is left alone.
}

# Whether something accepts connections on 127.0.0.1:PORT.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    port_in_use "$port" || { echo "$port"; return 0; }
  done
  die "no free port found"
}

default_password() {
  local build=${BUILD_DIR:-build} cache
  [[ $build == /* ]] || build="$(dirname "$0")/../$build"
  cache="$build/CMakeCache.txt"
  if [ -f "$cache" ] && grep -q '^SQLIMPORT_DEFAULT_PASSWORD:' "$cache"; then
    sed -n 's/^SQLIMPORT_DEFAULT_PASSWORD:[A-Z]*=//p' "$cache" | head -n 1
  else
    echo "$kDefaultPassword"
  fi
}

# The text of an SQL string literal holding $1.
sql_string() {
  local s=${1//\\/\\\\}
  s=${s//\'/\\\'}
  printf "'%s'" "$s"
}

# The server's pid, when the process behind the recorded pid is still the
# server of this folder; nothing else is ever signalled.
sandbox_pid() {
  local dir=$1 pid
  pid=$(cat "$dir/mariadbd.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" |
    grep -qxF -- "--datadir=$dir/data" || return 1
  echo "$pid"
}

launch() {
  local dir=$1 port=$2
  rm -f "$dir/mariadbd.pid"
  # --no-defaults keeps the machine's my.cnf (log-bin, its socket and port)
  # out; stdio goes to files so that callers capturing our output don't wait
  # on the server. Accounts are matched by address (root@127.0.0.1) and
  # nothing is looked up, so that a root without /etc/hosts (a testbed)
  # works.
  mariadbd --no-defaults --user=root --datadir="$dir/data" --skip-name-resolve \
    --socket="$dir/mysqld.sock" --pid-file="$dir/server.pid" \
    --port="$port" --bind-address=127.0.0.1 --skip-log-bin \
    --tmpdir="$dir/tmp" --log-error="$dir/error.log" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=256M --innodb-log-file-size=256M \
    --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 \
    --max-allowed-packet=64M \
    </dev/null >>"$dir/error.log" 2>&1 &
  echo "$!" >"$dir/mariadbd.pid"
}

# Waits until the server answers on its socket; fails when it died.
wait_ready() {
  local dir=$1
  for _ in $(seq 1 300); do
    sandbox_pid "$dir" >/dev/null || return 1
    if mariadb-admin --no-defaults --protocol=socket --socket="$dir/mysqld.sock" \
      -uroot ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}

stop_server() {
  local dir=$1 pid
  pid=$(sandbox_pid "$dir") || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

setup_accounts() {
  local dir=$1 password=$2 literal
  literal=$(sql_string "$password")
  # root@localhost keeps socket login for the OS root as well.
  mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -uroot <<SQL
SET PASSWORD FOR 'root'@'localhost' = PASSWORD($literal);
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY $literal;
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS test;
SQL
}

write_env() {
  local dir=$1 port=$2 password=$3
  {
    echo "[client]"
    echo "user=root"
    echo "protocol=socket"
    echo "socket=$dir/mysqld.sock"
    printf 'password="%s"\n' "$(printf '%s' "$password" | sed 's/\\/\\\\/g; s/"/\\"/g')"
  } >"$dir/client.cnf"
  chmod 600 "$dir/client.cnf"
  {
    printf 'SANDBOX_DIR=%q\n' "$dir"
    printf 'SANDBOX_PORT=%q\n' "$port"
    printf 'SANDBOX_SOCKET=%q\n' "$dir/mysqld.sock"
    printf 'SANDBOX_PASSWORD=%q\n' "$password"
    printf 'SANDBOX_CNF=%q\n' "$dir/client.cnf"
    echo "export SANDBOX_DIR SANDBOX_PORT SANDBOX_SOCKET SANDBOX_PASSWORD SANDBOX_CNF"
  } >"$dir/env"
}

start() {
  local dir=$1 wanted=${2:-} port password
  if [ -n "$wanted" ]; then
    [[ $wanted =~ ^[0-9]+$ ]] || die "not a port: $wanted"
    port_in_use "$wanted" && die "port $wanted is already in use"
  fi
  ensure_packages
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    die "$dir exists and is not empty"
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd -P)
  touch "$dir/$kMarker"
  mkdir -p "$dir/tmp"
  password=${SANDBOX_PASSWORD-$(default_password)}

  # --force: no check that the machine's name can be looked up (the
  # server looks none up, see launch).
  if ! mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
    --auth-root-authentication-method=socket --skip-test-db --force \
    >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    die "mariadb-install-db failed"
  fi

  # A port picked here may be taken before the server binds it; then another
  # one is tried. A port the caller asked for is tried once.
  local attempt
  for attempt in 1 2 3; do
    if [ -n "$wanted" ]; then
      port_in_use "$wanted" && die "port $wanted is already in use"
      port=$wanted
    elif [ "$attempt" -eq 1 ] && ! port_in_use 3306; then
      port=3306
    else
      port=$(free_port)
    fi
    launch "$dir" "$port"
    wait_ready "$dir" && break
    stop_server "$dir"
    if [ -n "$wanted" ] || [ "$attempt" -eq 3 ] ||
      ! grep -q 'Bind on TCP/IP port' "$dir/error.log"; then
      tail -n 20 "$dir/error.log" >&2
      die "the server in $dir did not start"
    fi
  done

  setup_accounts "$dir" "$password"
  write_env "$dir" "$port" "$password"
  cat <<EOF
MariaDB sandbox running: 127.0.0.1:$port, socket $dir/mysqld.sock
  sqlimport -h 127.0.0.1 -port $port -u root -p '...' -database test -path FILE
  mariadb --defaults-file=$dir/client.cnf test
  source $dir/env    # SANDBOX_PORT, SANDBOX_SOCKET, SANDBOX_PASSWORD, SANDBOX_DIR
  $0 stop $dir
EOF
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd -P)
  # A start that failed early leaves the folder empty.
  rmdir -- "$dir" 2>/dev/null && return 0
  # Only a folder this script made is ever removed.
  [ -e "$dir/$kMarker" ] || die "$dir is not a sandbox folder; left alone"
  stop_server "$dir"
  rm -rf -- "$dir"
}

[ $# -ge 2 ] || usage
case $1 in
  start) [ $# -le 3 ] || usage; start "$2" "${3:-}" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
