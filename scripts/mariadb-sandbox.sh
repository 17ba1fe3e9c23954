#!/usr/bin/env bash
# A throwaway MariaDB server in a folder of its own, for tests and demos.
#
#   scripts/mariadb-sandbox.sh start DIR [PORT]
#   scripts/mariadb-sandbox.sh stop DIR
#
# start: installs mariadb-server and mariadb-client when missing, creates DIR,
# starts mariadbd bound to 127.0.0.1 on PORT (default: 3306 when it is free,
# else a free port) with no binary log, as a user who can't do more than
# the server needs (see below), gives root@localhost and root@127.0.0.1
# the password SANDBOX_PASSWORD
# (default: the build's default password from ${BUILD_DIR:-build}/CMakeCache.txt,
# else kelp840297), creates the database `test` and writes DIR/env, which a
# shell can source: SANDBOX_PORT, SANDBOX_SOCKET, SANDBOX_PASSWORD,
# SANDBOX_DIR, and SANDBOX_CNF (an option file for admin access over the
# socket: mariadb --defaults-file="$SANDBOX_CNF").
#
# The server runs as the calling user or, started by root, as the system
# user sqlimport-sandbox, made when missing: anyone who logs in to it (its
# password is the project's public one, by default) gets no more than that
# user's rights. Its data, socket, log and the one folder where it reads
# and writes files (secure_file_priv: DIR/server/files) are in
# DIR/server, readable by that user alone. Every folder above DIR must let
# that user through; a DIR where one doesn't is refused, naming it.
#
# stop: stops the server started in DIR, and no other, and removes DIR.
# Callers stop it from a trap, so that it goes away on failure and Ctrl-C:
#   trap 'scripts/mariadb-sandbox.sh stop "$dir"' EXIT
set -euo pipefail

readonly kMarker=.sqlimport-sandbox
readonly kDefaultPassword=kelp840297
readonly kServerUser=sqlimport-sandbox
# The command prefix that runs a command as the server's user (none when
# the caller is that user), set by choose_server_user.
as_server=()
server_gid=""
# The modes of the files and folders the server makes: its user's alone.
readonly -a kServerModes=(env UMASK=0600 UMASK_DIR=0700)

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

# Root runs the server as a system user of its own, made here when
# missing (by another start at the same time, too); anyone else as
# themselves.
choose_server_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  if ! id -u "$kServerUser" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$kServerUser" 2>/dev/null ||
      id -u "$kServerUser" >/dev/null 2>&1 ||
      die "could not make the system user $kServerUser"
  fi
  server_gid=$(id -g "$kServerUser")
  as_server=(setpriv --reuid="$(id -u "$kServerUser")" --regid="$server_gid"
    --init-groups --)
}

# Fails, naming it, when a folder above DIR $1 (whose path is physical)
# does not let the server's user through.
check_reachable() {
  local dir=$1 path="" part closed
  local -a above=(/) parts
  [ "${#as_server[@]}" -gt 0 ] || return 0
  IFS=/ read -r -a parts <<<"${dir#/}"
  unset 'parts[-1]'
  for part in "${parts[@]}"; do
    path+=/$part
    above+=("$path")
  done
  # shellcheck disable=SC2016 # the inner shell's
  closed=$("${as_server[@]}" sh -c \
    'for p; do [ -x "$p" ] || { echo "$p"; exit; }; done' sh "${above[@]}")
  [ -z "$closed" ] || die "the server's user, $kServerUser, cannot search" \
    "$closed, which holds $dir: make it searchable (chmod o+x) or pick" \
    "a folder elsewhere"
}

# The server's pid, when the process behind the recorded pid is still the
# server of this folder; nothing else is ever signalled.
sandbox_pid() {
  local dir=$1 pid
  pid=$(cat "$dir/mariadbd.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" |
    grep -qxF -- "--datadir=$dir/server/data" || return 1
  echo "$pid"
}

launch() {
  local dir=$1 port=$2 server=$1/server
  rm -f "$dir/mariadbd.pid"
  # --no-defaults keeps the machine's my.cnf (log-bin, its socket and port)
  # out; stdio goes to files so that callers capturing our output don't wait
  # on the server. Accounts are matched by address (root@127.0.0.1) and
  # nothing is looked up, so that a root without /etc/hosts (a testbed)
  # works. The socket's name is short: its path may hold 107 bytes at most.
  (
    cd /
    exec "${as_server[@]}" "${kServerModes[@]}" \
      mariadbd --no-defaults --datadir="$server/data" --skip-name-resolve \
      --socket="$server/sock" --pid-file="$server/server.pid" \
      --port="$port" --bind-address=127.0.0.1 --skip-log-bin \
      --tmpdir="$server/tmp" --log-error="$server/error.log" \
      --secure-file-priv="$server/files" \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --innodb-buffer-pool-size=256M --innodb-log-file-size=256M \
      --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 \
      --max-allowed-packet=64M \
      </dev/null >>"$server/error.log" 2>&1
  ) &
  echo "$!" >"$dir/mariadbd.pid"
}

# Waits until the server answers on its socket; fails when it died.
wait_ready() {
  local dir=$1
  for _ in $(seq 1 300); do
    sandbox_pid "$dir" >/dev/null || return 1
    if mariadb-admin --no-defaults --protocol=socket --socket="$dir/server/sock" \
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
  # root@localhost keeps socket login for the OS root as well; the caller
  # logs in over the socket as itself (mariadb-install-db made it so).
  mariadb --no-defaults --protocol=socket --socket="$dir/server/sock" \
    -u"$(id -un)" <<SQL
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
    echo "socket=$dir/server/sock"
    printf 'password="%s"\n' "$(printf '%s' "$password" | sed 's/\\/\\\\/g; s/"/\\"/g')"
  } >"$dir/client.cnf"
  chmod 600 "$dir/client.cnf"
  {
    printf 'SANDBOX_DIR=%q\n' "$dir"
    printf 'SANDBOX_PORT=%q\n' "$port"
    printf 'SANDBOX_SOCKET=%q\n' "$dir/server/sock"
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
  choose_server_user
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd -P)
  check_reachable "$dir"
  # Files of the caller's too hold the password.
  umask 077
  touch "$dir/$kMarker"
  # DIR holds what the caller reads (env, client.cnf: the password), and
  # DIR/server what the server's user alone reads and writes.
  local server=$dir/server
  if [ "${#as_server[@]}" -gt 0 ]; then
    chown "0:$server_gid" "$dir"
    chmod 710 "$dir"
    install -d -m 700 -o "$kServerUser" -g "$server_gid" "$server"
  else
    chmod 700 "$dir"
    mkdir -m 700 "$server"
  fi
  "${as_server[@]}" mkdir "$server/tmp" "$server/files"
  "${as_server[@]}" touch "$server/error.log"
  password=${SANDBOX_PASSWORD-$(default_password)}

  # As the server's user, which then owns every file (with --user, the
  # script would also hand the system's PAM helper to it). --force: no check
  # that the machine's name can be looked up (the server looks none up, see
  # launch).
  if ! (cd / && "${as_server[@]}" "${kServerModes[@]}" mariadb-install-db --no-defaults \
    --datadir="$server/data" --auth-root-authentication-method=socket \
    --auth-root-socket-user="$(id -un)" --skip-test-db --force) \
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
      ! grep -q 'Bind on TCP/IP port' "$server/error.log"; then
      tail -n 20 "$server/error.log" >&2
      die "the server in $dir did not start"
    fi
  done

  setup_accounts "$dir" "$password"
  write_env "$dir" "$port" "$password"
  cat <<EOF
MariaDB sandbox running: 127.0.0.1:$port, socket $server/sock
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
