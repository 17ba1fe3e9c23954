#!/usr/bin/env bash
# Measures what sqlimport costs on top of running the mysql client by hand
# (/bin/sh -c "mysql ... < file"), on the same throwaway server in the same
# run. Prints a table and writes it, with the machine and versions, to
# bench/RESULTS.md. Run by hand on a quiet machine; takes several minutes.
#
#   bash bench/run.sh            # every measurement
#   bash bench/run.sh quick      # all but the large import and the flood:
#                                # start-up, one statement, small import,
#                                # and the watcher's shared start
#   bash bench/run.sh startup    # the start-up figures only (no server)
#   bash bench/run.sh small      # the start-up and the small import only
#   bash bench/run.sh compressed # the large dump compressed by each format,
#                                # and the plain rows against the tool
#                                # before compressed scripts
#   LARGE_MB=50 bash bench/run.sh   # a smaller large dump, for a quick look
#   STARTUP_ROUNDS=7 STARTUP_RUNS=150   # the start-up rounds (the defaults)
#   ONE_ROUNDS=5 ONE_RUNS=30            # the one statement's rounds (the defaults)
#   SMALL_ROUNDS=5 SMALL_RUNS=20        # the small import's rounds (the defaults)
#   COUNT_RUNS=5                        # runs counted in page faults and calls
#   LARGE_RUNS=7 LARGE_MAX_RUNS=30      # the large import's pairs: at least
#                                       # 7, more until the spread is in 1%
#   COMPRESSED_RUNS=5 COMPRESSED_MAX_RUNS=10  # each format's rounds: at least
#                                       # 5, more until both spreads are in 2%
#   DECODE_RUNS=5                       # each format's rounds of decoding
#                                       # alone (a client that only drains)
#   PLAIN_RUNS=7 PLAIN_MAX_RUNS=12      # the large plain import against the
#                                       # tool before compressed scripts:
#                                       # more until the spread is in 1%
#
# Only a run of all the measurements rewrites bench/RESULTS.md; the other
# modes print their rows. doc/performance.md explains the method and reads
# the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
mode=${1:-all}
case $mode in all | quick | startup | small | compressed) ;; *)
  echo "usage: $0 [quick | startup | small | compressed]" >&2
  exit 2
  ;;
esac
# The watcher's shared start (the last commit whose watcher shared the
# tool's memory at first, where today's is forked), its start and its
# counts set beside today's.
case $mode in all | quick) with_before=yes ;; *) with_before=no ;; esac
before_commit=40c1bb5
# The tool before compressed scripts, whose plain-file costs today's must
# keep: it read nothing of a script before starting the client.
case $mode in all | compressed) with_compressed=yes ;; *) with_compressed=no ;; esac
plain_before_commit=8bbc780

large_mb=${LARGE_MB:-200}
large_runs=${LARGE_RUNS:-7}
large_max_runs=${LARGE_MAX_RUNS:-30}
startup_rounds=${STARTUP_ROUNDS:-7}
startup_runs=${STARTUP_RUNS:-150}
small_rounds=${SMALL_ROUNDS:-5}
small_runs=${SMALL_RUNS:-20}
one_rounds=${ONE_ROUNDS:-5}
one_runs=${ONE_RUNS:-30}
count_runs=${COUNT_RUNS:-5}
compressed_runs=${COMPRESSED_RUNS:-5}
compressed_max_runs=${COMPRESSED_MAX_RUNS:-10}
decode_runs=${DECODE_RUNS:-5}
plain_runs=${PLAIN_RUNS:-7}
plain_max_runs=${PLAIN_MAX_RUNS:-12}
flood_mib=1024

bash scripts/install-deps.sh
for tool in hyperfine jq; do
  command -v "$tool" >/dev/null || {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hyperfine jq >/dev/null
  }
done
# perf counts page faults and, through the raw_syscalls tracepoint, system
# calls. Debian's /usr/bin/perf can be a wrapper that wants a perf_VERSION
# of the running kernel's version, so the versioned binaries are tried too.
# Where the tracepoint can't be read, strace -c counts the calls.
perf_bin=""
syscalls_by=""
if [ "$with_before" = yes ]; then
  if ! command -v perf >/dev/null && ! compgen -G '/usr/bin/perf_*' >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq linux-perf >/dev/null
  fi
  for candidate in perf /usr/bin/perf_*; do
    if "$candidate" stat -x, -o /dev/null -e page-faults,minor-faults true 2>/dev/null; then
      perf_bin=$candidate
      break
    fi
  done
  if [ -n "$perf_bin" ] &&
    "$perf_bin" stat -x, -o /dev/null -e raw_syscalls:sys_enter true 2>/dev/null; then
    syscalls_by=perf
  elif [ -n "$perf_bin" ]; then
    syscalls_by=strace
    command -v strace >/dev/null || {
      apt-get update -qq
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq strace >/dev/null
    }
  fi
fi

# Lower case only: the tool lowers the script path it is given.
work=/tmp/sqlimport-bench.$$
# Searchable, so that the server's user reaches its own folder in it.
mkdir -m 711 "$work"
server="$work/server"
cleanup() {
  bash scripts/mariadb-sandbox.sh stop "$server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The release build, the static build (the tarball), the release build with
# the C++ runtime linked the other way and the Debian package's build, for
# the start-up comparison.
echo "== building release and static binaries"
runtime=$(sed -n 's/^option(SQLIMPORT_STATIC_CXX_RUNTIME .* \(ON\|OFF\))$/\1/p' CMakeLists.txt)
if [ "$runtime" = ON ]; then other=OFF; else other=ON; fi
runtime_name() { if [ "$1" = ON ]; then echo "linked in"; else echo "shared"; fi; }
build() { # NAME PRESET [CACHE SETTINGS...], from the tree in the current directory
  local name=$1 preset=$2
  shift 2
  cmake --preset "$preset" -B "$work/build-$name" -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$work/build-$name" -j "$(nproc)" --target sqlimport >/dev/null
  cp "$work/build-$name/demo/source/sqlimport" "$work/sqlimport-$name"
}
build release release
if [ "$mode" != compressed ]; then
  build static static
  build other-runtime release -DSQLIMPORT_STATIC_CXX_RUNTIME="$other"
  # The Debian package's build: no build type, the flags from
  # dpkg-buildflags with all hardening, CPPFLAGS added to CXXFLAGS, as dh
  # does for CMake, and the shared C++ runtime, as debian/rules asks.
  (
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
    export CXXFLAGS LDFLAGS
    build package release -DCMAKE_BUILD_TYPE=None -DSQLIMPORT_STATIC_CXX_RUNTIME=OFF
  )
fi
tool="$work/sqlimport-release"
tool_static="$work/sqlimport-static"
tool_other="$work/sqlimport-other-runtime"
tool_package="$work/sqlimport-package"
# The watcher's shared start: the static and release builds of
# $before_commit, from a copy of that commit's files, made as today's are.
tool_before=""
tool_before_release=""
before_skip=""
if [ "$with_before" = yes ]; then
  if git -C "$repo" cat-file -e "$before_commit^{commit}" 2>/dev/null; then
    echo "== building $before_commit, the watcher's shared start"
    mkdir "$work/before-src"
    git -C "$repo" archive "$before_commit" | tar -x -C "$work/before-src"
    (
      cd "$work/before-src"
      build before static
      build before-release release
    )
    rm -rf "$work/before-src" "$work/build-before" "$work/build-before-release"
    tool_before="$work/sqlimport-before"
    tool_before_release="$work/sqlimport-before-release"
  else
    before_skip="no commit $before_commit in this tree (a tarball or a shallow clone)"
    echo "== the watcher's shared start: skipped, $before_skip"
  fi
fi
# The tool before compressed scripts: the release build of
# $plain_before_commit, made as today's is.
tool_plain_before=""
plain_before_skip=""
if [ "$with_compressed" = yes ]; then
  if git -C "$repo" cat-file -e "$plain_before_commit^{commit}" 2>/dev/null; then
    echo "== building $plain_before_commit, the tool before compressed scripts"
    mkdir "$work/plain-before-src"
    git -C "$repo" archive "$plain_before_commit" | tar -x -C "$work/plain-before-src"
    (
      cd "$work/plain-before-src"
      build plain-before release
    )
    rm -rf "$work/plain-before-src" "$work/build-plain-before"
    tool_plain_before="$work/sqlimport-plain-before"
  else
    plain_before_skip="no commit $plain_before_commit in this tree (a tarball or a shallow clone)"
    echo "== the tool before compressed scripts: skipped, $plain_before_skip"
  fi
fi

# The client line a user would type, for database $1 and script $2.
bare() {
  printf "mysql -P '%s' -h '127.0.0.1' -u'root' -p'%s' '%s' < '%s'" \
    "$SANDBOX_PORT" "$SANDBOX_PASSWORD" "$1" "$2"
}
# The same through the tool (or the build $3), as words in tool_args and as
# one line.
ours_args() {
  tool_args=("${3:-$tool}" -port "$SANDBOX_PORT" -h 127.0.0.1 -u root
    -p "$SANDBOX_PASSWORD" -database "$1" -path "$2")
}
ours() {
  ours_args "$1" "$2"
  echo "${tool_args[*]}"
}
# A run of the tool that prints more than its echo line failed.
check_import() {
  local lines
  ours_args "$1" "$2"
  lines=$("${tool_args[@]}" | wc -l)
  [ "$lines" = 1 ] || { echo "the import of $2 failed" >&2; exit 1; }
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# For ratios, one per line: their mean, the half-width of its 95% confidence
# interval in per cent of the mean (Student's t), and the lowest and highest.
ratio_spread() {
  sort -g | awk '
    { v[NR] = $1; sum += $1 }
    END {
      split("12.71 4.303 3.182 2.776 2.571 2.447 2.365 2.306 2.262 2.228 " \
            "2.201 2.179 2.160 2.145 2.131 2.120 2.110 2.101 2.093 2.086 " \
            "2.080 2.074 2.069 2.064 2.060 2.056 2.052 2.048 2.045", t, " ")
      mean = sum / NR
      for (i = 1; i <= NR; i++) squares += (v[i] - mean) ^ 2
      df = NR - 1
      q = df in t ? t[df] : 2.0
      half = NR > 1 ? q * sqrt(squares / df / NR) / mean * 100 : 100
      printf "%.4f %.2f %.3f %.3f\n", mean, half, v[1], v[NR]
    }'
}
# The cell for ratios in file $1: the mean, its interval, the pairs, range.
spread_cell() {
  local mean half low high
  read -r mean half low high < <(ratio_spread <"$1")
  echo "ratio $(calc %.3f "$mean") ± $(calc %.1f "$half")% (95% interval of the mean of $(wc -l <"$1") paired rounds; rounds $low-$high)"
}
# The compressed rows' method, under the table.
compressed_notes="1. The order of the three rotating, each import into a fresh database; medians; CPU: the whole run's, the client's included; peak: its largest process.
2. The client a stand-in, \`cat >/dev/null\`; medians; CPU: the whole run's, the tool's or the decompressors' and the stand-in's; peak: the tool's, the decompressor's."
# The same, shorter, for the compressed rows, which hold two each.
short_spread_cell() {
  local mean half low high
  read -r mean half low high < <(ratio_spread <"$1")
  echo "ratio $(calc %.3f "$mean") ± $(calc %.1f "$half")% (95% interval, $(wc -l <"$1") pairs; rounds $low-$high)"
}
# Whether the ratios in file $1 are many enough, and close enough, to stop:
# at least $2 and at most $3 of them (the large import's counts by
# default), the interval within $4 per cent (1 by default).
settled() {
  local count mean half low high
  local least=${2:-$large_runs} most=${3:-$large_max_runs} within=${4:-1}
  count=$(wc -l <"$1")
  [ "$count" -ge "$most" ] && return 0
  [ "$count" -ge "$least" ] || return 1
  read -r mean half low high < <(ratio_spread <"$1")
  awk -v h="$half" -v w="$within" 'BEGIN { exit !(h <= w) }'
}

# The throwaway server, and the option file with its password.
start_server() {
  echo "== starting a throwaway server"
  SANDBOX_PASSWORD=benchpw bash scripts/mariadb-sandbox.sh start "$server" >/dev/null
  # shellcheck source=/dev/null
  . "$server/env"
  sql -e "CREATE DATABASE IF NOT EXISTS bench; CREATE DATABASE IF NOT EXISTS bench_large"
  printf '[client]\npassword="%s"\n' "$SANDBOX_PASSWORD" >"$work/client.cnf"
  chmod 600 "$work/client.cnf"
}
sql() { mariadb --defaults-file="$SANDBOX_CNF" "$@"; }
# The client command the tool runs for database $1 and script $2 (its echo
# line), for the minimal wrapper to run: the password in an option file of
# mode 0600 on disk where the tool has its in-memory one.
wrapper_line() {
  local line
  ours_args "$1" "$2"
  line=$("${tool_args[@]}" </dev/null | head -n 1 |
    sed "s|--defaults-extra-file=/dev/fd/[0-9]*|--defaults-extra-file='$work/client.cnf'|")
  case $line in *"$work/client.cnf"*) ;; *)
    echo "no option file in the echo line: $line" >&2
    exit 1
    ;;
  esac
  echo "$line"
}

# The figures of bench/startup.c's lines in $results, made in $rounds
# rounds.
# Wall time of command $1 in round $2, median, in seconds.
wall_in_round() {
  awk -v c="$1" -v r="$2" '$1 == r && $2 == c { print $3 / 1e9 }' \
    "$results" | median
}
# ratio A B: the median over the rounds of A's time over B's; ratio_range
# the lowest and highest of them.
round_ratios() {
  local round
  for round in $(seq 1 "$rounds"); do
    awk -v a="$(wall_in_round "$1" "$round")" \
      -v b="$(wall_in_round "$2" "$round")" 'BEGIN { print a / b }'
  done
}
ratio() { round_ratios "$1" "$2" | median; }
ratio_range() {
  round_ratios "$1" "$2" | sort -g | sed -n '1p;$p' |
    awk '{ printf "%s%.3f", (NR > 1 ? "-" : ""), $1 }'
}
wall_ms() { awk -v c="$1" '$2 == c { print $3 / 1e6 }' "$results" | median; }
cpu_ms() { awk -v c="$1" '$2 == c { print $4 / 1e6 }' "$results" | median; }
startup_cell() { echo "$(calc %.2f "$(wall_ms "$1")") ms, own CPU $(calc %.2f "$(cpu_ms "$1")") ms"; }
ratio_cell() {
  echo "ratio $(calc %.3f "$(ratio "$1" "$2")") (rounds $(ratio_range "$1" "$2"))"
}

# The large dump, made on the server and dumped with mariadb-dump: $rows
# rows in $work/large.sql, of $large_bytes bytes.
make_large_dump() {
  rows=$((large_mb * 1000000 / 210))
  sql bench_large <<SQL
DROP TABLE IF EXISTS big;
CREATE TABLE big (id INT PRIMARY KEY, name VARCHAR(64), note TEXT,
                  amount DECIMAL(12,2), at DATETIME);
INSERT INTO big
  SELECT seq, CONCAT('name-', MD5(seq)), REPEAT(SHA2(seq, 256), 2),
         seq / 7, '2026-01-01' + INTERVAL seq SECOND
  FROM seq_1_to_$rows;
SQL
  mariadb-dump --defaults-file="$SANDBOX_CNF" bench_large big >"$work/large.sql"
  large_bytes=$(stat -c %s "$work/large.sql")
  echo "   dump: $large_bytes bytes"
}

# Compressed scripts: the large dump compressed by each format at its
# default level (xz with a thread per core, so that the file has several
# blocks for the threaded decoder), imported through the tool and through
# the two pipelines a user types: the careful one, the whole file tested
# and then decoded into the client, and the plain one. The client command
# is the tool's (its echo line; the password in the option file). Then
# decoding alone, with a stand-in client that only drains its input, so
# that the tool's CPU and memory show apart from the client's; and the
# plain-file rows against the tool before compressed scripts. The rows are
# left in compressed_rows.
compressed_formats=(gzip zstd xz bzip2)
suffix_of() {
  case $1 in gzip) echo gz ;; zstd) echo zst ;; xz) echo xz ;; bzip2) echo bz2 ;; esac
}
# Runs "$@" under /usr/bin/time, its output to the log, and adds "WALL
# USER SYSTEM PEAK_KB" to file $1: the times of the whole run, children
# included, and the peak RSS of its largest process.
timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/t" "$@" </dev/null >>"$work/compressed.log" 2>&1
  tail -n 1 "$work/t" >>"$out"
}
fresh_database() { sql -e "DROP DATABASE IF EXISTS bench_c; CREATE DATABASE bench_c"; }
check_rows() {
  local got
  got=$(sql -N bench_c -e "SELECT COUNT(*) FROM big")
  [ "$got" = "$rows" ] || { echo "$1: $got rows of $rows" >&2; exit 1; }
}
# Adds the ratio of the last wall times in files $1 and $2 to file $3.
add_ratio() {
  awk -v a="$(tail -n 1 "$1" | cut -d' ' -f1)" -v b="$(tail -n 1 "$2" | cut -d' ' -f1)" \
    'BEGIN { print a / b }' >>"$3"
}
# The medians of the runs in file $1.
run_cell() {
  local wall cpu peak
  wall=$(cut -d' ' -f1 "$1" | median)
  cpu=$(awk '{ print $2 + $3 }' "$1" | median)
  peak=$(cut -d' ' -f4 "$1" | median)
  echo "$(calc %.2f "$wall") s, CPU $(calc %.2f "$cpu") s, peak $(calc %.1f "$peak / 1024") MiB"
}
# The order of three commands in round $1, rotating.
order_of() {
  case $(($1 % 3)) in 1) echo "$2 $3 $4" ;; 2) echo "$3 $4 $2" ;; 0) echo "$4 $2 $3" ;; esac
}
# One import of the large dump in format $2, into a fresh database after
# a pause: through the tool, the careful pipeline or the plain one ($1).
import_compressed() {
  local file
  file=$work/large.sql.$(suffix_of "$2")
  fresh_database
  sleep 3
  case $1 in
    tool)
      ours_args bench_c "$file"
      timed "$work/c-$2-tool" "${tool_args[@]}"
      ;;
    careful) timed "$work/c-$2-careful" /bin/sh -c "$2 -t '$file' && $2 -dc '$file' | $compressed_line" ;;
    plain) timed "$work/c-$2-plain" /bin/sh -c "$2 -dc '$file' | $compressed_line" ;;
  esac
  check_rows "$1, $2"
}
# One decoding of format $2 into the stand-in client: through the tool, the
# careful pipeline, or (xz) the careful pipeline with a thread per core.
decode_compressed() {
  local file
  file=$work/large.sql.$(suffix_of "$2")
  case $1 in
    tool)
      ours_args bench_c "$file"
      PATH=$drain_path timed "$work/d-$2-tool" "${tool_args[@]}"
      ;;
    careful) PATH=$drain_path timed "$work/d-$2-careful" \
      /bin/sh -c "$2 -t '$file' && $2 -dc '$file' | $compressed_line" ;;
    threaded) PATH=$drain_path timed "$work/d-$2-threaded" \
      /bin/sh -c "$2 -T0 -t '$file' && $2 -T0 -dc '$file' | $compressed_line" ;;
  esac
}
measure_compressed() {
  local format file run which order blocks label
  local load_start
  load_start=$(uptime | sed 's/.*load average: //')
  echo "== 7. compressed scripts, the dump of $large_bytes bytes"
  mkdir -p "$work/drain"
  printf '#!/bin/sh\nexec cat >/dev/null\n' >"$work/drain/mysql"
  chmod +x "$work/drain/mysql"
  drain_path="$work/drain:$PATH"
  # The client command for a script the tool decodes: no "< 'file'".
  printf 'SELECT 1;\n' | gzip >"$work/tiny.sql.gz"
  compressed_line=$(PATH=$drain_path wrapper_line bench_c "$work/tiny.sql.gz")
  case $compressed_line in *"<"*)
    echo "the client reads a file in the echo line: $compressed_line" >&2
    exit 1
    ;;
  esac
  compressed_rows=""
  for format in "${compressed_formats[@]}"; do
    file=$work/large.sql.$(suffix_of "$format")
    case $format in
      xz) xz -T0 -c "$work/large.sql" >"$file" ;;
      *) "$format" -c "$work/large.sql" >"$file" ;;
    esac
    echo "   $format: $(stat -c %s "$file") bytes"
    # A warm-up, and the proof that the tool imports it.
    fresh_database
    check_import bench_c "$file"
    check_rows "the warm-up, $format"
    : >"$work/c-$format-tool"
    : >"$work/c-$format-careful"
    : >"$work/c-$format-plain"
    : >"$work/c-$format-ratio-careful"
    : >"$work/c-$format-ratio-plain"
    run=0
    until settled "$work/c-$format-ratio-careful" "$compressed_runs" "$compressed_max_runs" 2 &&
      settled "$work/c-$format-ratio-plain" "$compressed_runs" "$compressed_max_runs" 2; do
      run=$((run + 1))
      for which in $(order_of "$run" tool careful plain); do
        import_compressed "$which" "$format"
      done
      add_ratio "$work/c-$format-tool" "$work/c-$format-careful" "$work/c-$format-ratio-careful"
      add_ratio "$work/c-$format-tool" "$work/c-$format-plain" "$work/c-$format-ratio-plain"
      echo "   $format, run $run: tool $(tail -n 1 "$work/c-$format-tool" | cut -d' ' -f1) s, careful $(tail -n 1 "$work/c-$format-careful" | cut -d' ' -f1) s, plain $(tail -n 1 "$work/c-$format-plain" | cut -d' ' -f1) s"
    done
    : >"$work/d-$format-tool"
    : >"$work/d-$format-careful"
    : >"$work/d-$format-threaded"
    : >"$work/d-$format-ratio"
    for run in $(seq 1 "$decode_runs"); do
      if [ "$format" = xz ]; then
        order=$(order_of "$run" tool careful threaded)
      elif [ $((run % 2)) = 1 ]; then
        order="tool careful"
      else
        order="careful tool"
      fi
      for which in $order; do decode_compressed "$which" "$format"; done
      add_ratio "$work/d-$format-tool" "$work/d-$format-careful" "$work/d-$format-ratio"
    done
    label="\`$format\`"
    if [ "$format" = xz ]; then
      blocks=$(xz --robot -l "$file" | awk -F'\t' '$1 == "totals" { print $3 }')
      label="\`xz -T0\` (blocks: $blocks)"
    fi
    label+=" at its default level, $(calc %.0f "$(stat -c %s "$file") / 1000000") MB"
    # The method is in the notes under the table (compressed_notes): a
    # row stays short enough for a line.
    compressed_rows+="| $label: import ($(wc -l <"$work/c-$format-ratio-careful") paired rounds, as in note 1)"
    compressed_rows+=" | $(run_cell "$work/c-$format-tool")"
    compressed_rows+=" | careful (\`$format -t f && $format -dc f \| mysql\`): $(run_cell "$work/c-$format-careful")"
    compressed_rows+="; plain (\`$format -dc f \| mysql\`): $(run_cell "$work/c-$format-plain")"
    compressed_rows+=" | careful: $(short_spread_cell "$work/c-$format-ratio-careful"); plain: $(short_spread_cell "$work/c-$format-ratio-plain")"
    compressed_rows+=" | careful at or under 1.00 |"$'\n'
    compressed_rows+="| $label: decoding alone ($decode_runs paired rounds, as in note 2)"
    compressed_rows+=" | $(run_cell "$work/d-$format-tool") | the careful pipeline: $(run_cell "$work/d-$format-careful")"
    if [ "$format" = xz ]; then
      compressed_rows+="; with \`xz -T0\` on both: $(run_cell "$work/d-$format-threaded")"
    fi
    compressed_rows+=" | $(short_spread_cell "$work/d-$format-ratio") | none: read in doc/performance.md |"$'\n'
  done
  measure_plain_before
  compressed_load="load average $load_start at the start of the compressed rows, $(uptime | sed 's/.*load average: //') at their end"
}
# A plain script's one statement and large import, the tool against the
# build of $plain_before_commit, which read nothing of a script before
# starting the client.
measure_plain_before() {
  local label="the release build of $plain_before_commit, before compressed scripts"
  local goal="unchanged: within the spread"
  if [ -z "$tool_plain_before" ]; then
    compressed_rows+="| plain scripts against $plain_before_commit | skipped: $plain_before_skip | | | $goal |"
    return 0
  fi
  echo "== 8. plain scripts against $plain_before_commit"
  sql bench -e "CREATE TABLE IF NOT EXISTS one (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(40))"
  echo "INSERT INTO one (v) VALUES ('one statement');" >"$work/one.sql"
  ours_args bench "$work/one.sql"
  local one_now=("${tool_args[@]}")
  ours_args bench "$work/one.sql" "$tool_plain_before"
  "$work/startup" "$one_rounds" "$one_runs" "${one_now[@]}" -- "${tool_args[@]}" >"$work/one-plain.txt"
  results=$work/one-plain.txt
  rounds=$one_rounds
  compressed_rows+="| one statement against $plain_before_commit, release builds (an INSERT; $one_rounds paired rounds of $one_runs runs, median of the round ratios) | $(startup_cell 0) | $(startup_cell 1) $label | $(ratio_cell 0 1) | $goal |"$'\n'
  : >"$work/p-now"
  : >"$work/p-before"
  : >"$work/p-ratio"
  local run=0 which order
  until settled "$work/p-ratio" "$plain_runs" "$plain_max_runs" 1; do
    run=$((run + 1))
    if [ $((run % 2)) = 1 ]; then order="now before"; else order="before now"; fi
    for which in $order; do
      fresh_database
      sleep 3
      if [ "$which" = now ]; then
        ours_args bench_c "$work/large.sql"
      else
        ours_args bench_c "$work/large.sql" "$tool_plain_before"
      fi
      timed "$work/p-$which" "${tool_args[@]}"
      check_rows "the plain import, $which"
    done
    add_ratio "$work/p-now" "$work/p-before" "$work/p-ratio"
    echo "   plain, run $run: now $(tail -n 1 "$work/p-now" | cut -d' ' -f1) s, before $(tail -n 1 "$work/p-before" | cut -d' ' -f1) s"
  done
  compressed_rows+="| large plain import against $plain_before_commit, release builds ($(calc %.0f "$large_bytes / 1000000") MB; paired rounds, the order flipping, each into a fresh database; medians) | $(run_cell "$work/p-now") | $(run_cell "$work/p-before") $label | $(spread_cell "$work/p-ratio") | $goal |"
}

if [ "$mode" = compressed ]; then
  cc -O2 -o "$work/startup" bench/startup.c
  start_server
  make_large_dump
  measure_compressed
  echo
  echo "$compressed_rows"
  echo
  echo "$compressed_notes"
  echo
  echo "$compressed_load"
  exit 0
fi

echo "== 1. start-up: a client that exits at once"
mkdir -p "$work/stub"
cp /bin/true "$work/stub/mysql"
stub_path="$work/stub:$PATH"
# The least a wrapper of this kind can do (bench/min_wrapper.c: /bin/sh -c
# with the same command, one pipe drained), built like for like with each
# build of the tool: hardened, dynamically linked against the C library
# alone, and as a static PIE. And the floor for any wrapper: an empty static
# program.
# shellcheck disable=SC2054 # the commas are the linker's
hardened=(-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE
  -Wl,-z,relro,-z,now)
cc "${hardened[@]}" -pie -o "$work/wrapper-dynamic" bench/min_wrapper.c
cc "${hardened[@]}" -static-pie -o "$work/wrapper-static" bench/min_wrapper.c
echo 'int main(void) { return 0; }' >"$work/empty.c"
cc -O2 -static -o "$work/empty" "$work/empty.c"
cc -O2 -o "$work/startup" bench/startup.c
# The command the tool runs, as its echo line shows it: with the built-in
# password (an option file) and with an empty one.
line_default=$(PATH=$stub_path "$tool" -path /dev/null | head -n 1)
line_empty=$(PATH=$stub_path "$tool" -p '' -path /dev/null | head -n 1)
# Paired, alternating rounds (bench/startup.c): each round runs every
# command $startup_runs times in turn, so that whatever else the machine
# does falls on all alike; a ratio is taken within each round, and the
# median of the round ratios is reported. CPU is each command's own process
# alone, without the shell and client it starts.
startup_commands=(
  "$tool" -path /dev/null --
  "$work/wrapper-dynamic" "$line_default" --
  "$tool_static" -path /dev/null --
  "$work/wrapper-static" "$line_default" --
  "$tool_other" -path /dev/null --
  "$tool" -p '' -path /dev/null --
  "$work/wrapper-dynamic" "$line_empty" --
  /bin/sh -c "$line_empty" --
  "$work/empty" --
  "$tool_package" -path /dev/null
)
[ -n "$tool_before" ] && startup_commands+=(-- "$tool_before" -path /dev/null
  -- "$tool_before_release" -path /dev/null)
PATH=$stub_path "$work/startup" "$startup_rounds" "$startup_runs" \
  "${startup_commands[@]}" >"$work/startup.txt"
results=$work/startup.txt
rounds=$startup_rounds
startup_label="client exits at once; $startup_rounds paired rounds of $startup_runs runs, median of the round ratios; built-in password, so an option file"
startup_row="| start-up, release build ($startup_label) | $(startup_cell 0) | $(startup_cell 1) minimal wrapper (\`bench/min_wrapper.c\`), dynamically linked | $(ratio_cell 0 1); empty password $(calc %.3f "$(ratio 5 6)"); C++ runtime $(runtime_name "$other"): $(calc %.3f "$(ratio 4 1)"), own CPU $(calc %.2f "$(cpu_ms 4)") ms; the Debian package's flags: $(calc %.3f "$(ratio 9 1)") (rounds $(ratio_range 9 1)), $(calc %.2f "$(wall_ms 9)") ms, own CPU $(calc %.2f "$(cpu_ms 9)") ms | <= 1.15 |
| start-up, static build (as above) | $(startup_cell 2) | $(startup_cell 3) the same wrapper as a static PIE | $(ratio_cell 2 3); \`/bin/sh -c\` alone $(calc %.2f "$(wall_ms 7)") ms, an empty static program $(calc %.2f "$(wall_ms 8)") ms | <= 1.07 |"
before_label="the static build of $before_commit, the watcher's shared start"
before_goal="none: the fork's price, read in doc/performance.md"
if [ -n "$tool_before" ]; then
  before_rows="| start-up against the watcher's shared start, static builds (client exits at once; in the start-up's rounds) | $(startup_cell 2) | $(startup_cell 10) $before_label | $(ratio_cell 2 10); release builds $(calc %.3f "$(ratio 0 11)") (rounds $(ratio_range 0 11)), $(calc %.2f "$(wall_ms 11)") ms, own CPU $(calc %.2f "$(cpu_ms 11)") ms | $before_goal |"
else
  before_rows="| the watcher's shared start | skipped: $before_skip | | | $before_goal |"
fi
if [ "$mode" = startup ]; then
  echo
  echo "C++ runtime in the shipped build: $(runtime_name "$runtime")"
  echo "$startup_row"
  exit 0
fi

# Page faults and system calls of one start (the client exits at once),
# counted for the tool's own process alone (perf's --no-inherit; strace
# without -f) and for the whole run (the tool, its watcher, the shell and
# the client), in $count_runs runs each. Unlike times, they repeat, once
# the addresses are no longer random (setarch -R): with them, where the
# stack and the heap fall moves a page fault or two from run to run.
count_once() { # alone|whole COMMAND [ARG...]: prints "FAULTS MINOR CALLS"
  local scope=$1 out=$work/count.txt faults minor calls
  shift
  local inherit=() follow=() events=page-faults,minor-faults
  if [ "$scope" = alone ]; then inherit=(--no-inherit); else follow=(-f); fi
  if [ "$syscalls_by" = perf ]; then events+=,raw_syscalls:sys_enter; fi
  PATH=$stub_path setarch -R "$perf_bin" stat -x, -o "$out" "${inherit[@]}" -e "$events" \
    -- "$@" </dev/null >/dev/null
  faults=$(awk -F, '$3 == "page-faults" { print $1 }' "$out")
  minor=$(awk -F, '$3 == "minor-faults" { print $1 }' "$out")
  if [ "$syscalls_by" = perf ]; then
    calls=$(awk -F, '$3 == "raw_syscalls:sys_enter" { print $1 }' "$out")
  else
    PATH=$stub_path setarch -R strace "${follow[@]}" -c -o "$out" -- "$@" </dev/null >/dev/null
    calls=$(awk '$NF == "total" { print $4 }' "$out")
  fi
  echo "$faults $minor $calls"
}
count_runs_of() { # NAME alone|whole COMMAND [ARG...]: the counts in $work/count-NAME-SCOPE
  local name=$1 scope=$2 run
  shift 2
  : >"$work/count-$name-$scope"
  for run in $(seq 1 "$count_runs"); do
    count_once "$scope" "$@" >>"$work/count-$name-$scope"
  done
}
# Column $3 (1 page faults, 2 minor faults, 3 calls) of the counts of $1 in
# scope $2: the median, with the lowest and highest when they differ.
count_of() { cut -d' ' -f"$3" "$work/count-$1-$2" | median; }
count_cell() {
  local low high
  low=$(cut -d' ' -f"$3" "$work/count-$1-$2" | sort -g | head -n 1)
  high=$(cut -d' ' -f"$3" "$work/count-$1-$2" | sort -g | tail -n 1)
  if [ "$low" = "$high" ]; then echo "$low"; else echo "$(count_of "$@") ($low-$high)"; fi
}
count_difference() { calc %+d "$(count_of after "$2" "$1") - $(count_of before "$2" "$1")"; }
if [ -n "$tool_before" ] && [ -n "$perf_bin" ]; then
  echo "== counting page faults and system calls"
  for scope in alone whole; do
    count_runs_of after "$scope" "$tool_static" -path /dev/null
    count_runs_of before "$scope" "$tool_before" -path /dev/null
    count_runs_of wrapper "$scope" "$work/wrapper-static" "$line_default"
  done
  if cat "$work"/count-* | awk '$1 != $2 { found = 1 } END { exit !found }'; then
    major_note="; some were major faults (page-faults above minor-faults)"
  else
    major_note=""
  fi
  if [ "$syscalls_by" = perf ]; then
    calls_method="\`perf stat -e raw_syscalls:sys_enter\`"
  else
    calls_method="\`strace -c\`, \`-f\` for the whole run"
  fi
  count_label="client exits at once; addresses not randomised; median of $count_runs runs, the range where they differ; alone: the tool's own process; whole: with its watcher, the shell and the client"
  counted() { # COLUMN
    for scope in alone whole; do
      echo "$scope $(count_cell "$1" "$scope" "$2" | tr -d '\n')"
    done | paste -sd, | sed 's/,/, /'
  }
  count_rows="| page faults per start, static builds (\`perf stat -e page-faults,minor-faults\`, \`--no-inherit\` alone; $count_label) | $(counted after 1) | $(counted before 1) the shared start | difference alone $(count_difference 1 alone), whole $(count_difference 1 whole); the minimal wrapper as a static PIE: $(counted wrapper 1)$major_note | counted for both |
| system calls per start, static builds ($calls_method; as above) | $(counted after 3) | $(counted before 3) the shared start | difference alone $(count_difference 3 alone), whole $(count_difference 3 whole); the minimal wrapper as a static PIE: $(counted wrapper 3) | counted for both |"
elif [ -n "$tool_before" ]; then
  count_rows="| page faults and system calls per start | skipped: perf can't count here | | | counted for both |"
else
  count_rows=""
fi

start_server

if [ "$mode" != small ]; then
  echo "== 2. one statement"
  # One INSERT with the real client and server, the time of a run being
  # mostly the client's start and its connection: the tool against the
  # minimal wrapper running the same client command, and, in the same
  # rounds, the static build against the watcher's shared start.
  sql bench -e "DROP TABLE IF EXISTS one; CREATE TABLE one (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(40))"
  echo "INSERT INTO one (v) VALUES ('one statement');" >"$work/one.sql"
  check_import bench "$work/one.sql"
  one_line=$(wrapper_line bench "$work/one.sql")
  ours_args bench "$work/one.sql"
  one_commands=("${tool_args[@]}" -- "$work/wrapper-dynamic" "$one_line")
  if [ -n "$tool_before" ]; then
    ours_args bench "$work/one.sql" "$tool_static"
    one_commands+=(-- "${tool_args[@]}")
    ours_args bench "$work/one.sql" "$tool_before"
    one_commands+=(-- "${tool_args[@]}")
  fi
  "$work/startup" "$one_rounds" "$one_runs" "${one_commands[@]}" >"$work/one.txt"
  results=$work/one.txt
  rounds=$one_rounds
  one_label="an INSERT; $one_rounds paired rounds of $one_runs runs, median of the round ratios"
  one_rows="| one statement ($one_label) | $(startup_cell 0) | $(startup_cell 1) minimal wrapper (\`bench/min_wrapper.c\`, dynamically linked) running the same client command | $(ratio_cell 0 1) | <= 1.06 |"
  if [ -n "$tool_before" ]; then
    before_rows+="
| one statement against the watcher's shared start, static builds (in the one statement's rounds) | $(startup_cell 2) | $(startup_cell 3) $before_label | $(ratio_cell 2 3) | $before_goal |"
  fi
fi

echo "== 3. small import: 100 statements"
{
  echo "DROP TABLE IF EXISTS small; CREATE TABLE small (id INT PRIMARY KEY, v VARCHAR(40));"
  for i in $(seq 1 98); do echo "INSERT INTO small VALUES ($i, 'row $i');"; done
} >"$work/small.sql"
check_import bench "$work/small.sql"
# The same paired, alternating rounds as the start-up, with the real client
# and server: the tool; the minimal wrapper running the very client command
# the tool runs (wrapper_line); and the bare client as a user would type it. The wrapper is the reference of the goal, since it
# pays for a process and a pipe just as the tool does; the bare client pays
# for neither, so no wrapper can reach its time, and its ratio is given
# beside, with the wrapper's own.
small_line=$(wrapper_line bench "$work/small.sql")
ours_args bench "$work/small.sql"
"$work/startup" "$small_rounds" "$small_runs" \
  "${tool_args[@]}" -- \
  "$work/wrapper-dynamic" "$small_line" -- \
  /bin/sh -c "$(bare bench "$work/small.sql")" >"$work/small.txt"
results=$work/small.txt
rounds=$small_rounds
small_label="$small_rounds paired rounds of $small_runs runs, median of the round ratios"
small_rows="| small import, 100 statements ($small_label) | $(startup_cell 0) | $(startup_cell 1) minimal wrapper (\`bench/min_wrapper.c\`, dynamically linked) running the same client command | $(ratio_cell 0 1) | <= 1.06 |
| the same against the bare client | as above | $(calc %.2f "$(wall_ms 2)") ms bare client (\`/bin/sh -c \"mysql ...\"\`) | ratio $(calc %.3f "$(ratio 0 2)"); the minimal wrapper alone $(calc %.3f "$(ratio 1 2)") | none: no wrapper reaches it |"
if [ "$mode" = small ]; then
  echo
  echo "$startup_row"
  echo "$small_rows"
  exit 0
fi
# The rows against the watcher's shared start, with the counts if made.
[ -z "$count_rows" ] || before_rows+=$'\n'"$count_rows"
if [ "$mode" = quick ]; then
  echo
  echo "$startup_row"
  echo "$one_rows"
  echo "$small_rows"
  echo "$before_rows"
  exit 0
fi

echo "== 4. large import: a dump of about $large_mb MB"
make_large_dump
check_import bench_large "$work/large.sql"
: >"$work/large_tool.txt"
: >"$work/large_bare.txt"
# In turns, the order flipping every run so that drift in the server's
# background work (purge, flushing) falls on both alike; a pause lets it
# settle before each import.
time_tool() {
  ours_args bench_large "$work/large.sql"
  /usr/bin/time -f %e -o "$work/t" "${tool_args[@]}" >/dev/null
  cat "$work/t" >>"$work/large_tool.txt"
}
time_bare() {
  /usr/bin/time -f %e -o "$work/t" /bin/sh -c "$(bare bench_large "$work/large.sql")"
  cat "$work/t" >>"$work/large_bare.txt"
}
: >"$work/large_ratio.txt"
run=0
until settled "$work/large_ratio.txt"; do
  run=$((run + 1))
  if [ $((run % 2)) = 1 ]; then order="tool bare"; else order="bare tool"; fi
  for which in $order; do
    sleep 3
    "time_$which"
  done
  awk -v a="$(tail -n 1 "$work/large_tool.txt")" \
    -v b="$(tail -n 1 "$work/large_bare.txt")" 'BEGIN { print a / b }' >>"$work/large_ratio.txt"
  echo "   run $run: tool $(tail -n 1 "$work/large_tool.txt") s, bare $(tail -n 1 "$work/large_bare.txt") s"
done
large_tool=$(median <"$work/large_tool.txt")
large_bare=$(median <"$work/large_bare.txt")

echo "== 5. the large import at a terminal, with the progress line"
# script(1) gives each run a pseudo-terminal whose foreground it is, so the
# tool shows its progress line; the bare client and the tool with 2>/dev/null
# (no line) run the same way. The tool's own CPU time, without its
# children's, is its scheduler run time, read from /proc until it ends.
on_pty() {
  SHELL=/bin/sh /usr/bin/time -f %e -o "$work/t" \
    script -qec "$1" /dev/null </dev/null >"$work/pty.out" &
  local timer=$! first="" second="" ran=0
  echo 0 >"$work/ran"
  # time -> script -> the tool (or the shell of the bare client)
  while [ -z "$second" ] && kill -0 "$timer" 2>/dev/null; do
    first=$(cat /proc/"$timer"/task/*/children 2>/dev/null | awk '{ print $1 }')
    [ -n "$first" ] && second=$(cat /proc/"$first"/task/*/children 2>/dev/null | awk '{ print $1 }')
    sleep 0.01
  done
  while read -r ran _ <"/proc/$second/schedstat"; do
    echo "$ran" >"$work/ran"
    sleep 0.1
  done 2>/dev/null
  wait "$timer"
}
: >"$work/pty_on.txt"
: >"$work/pty_off.txt"
: >"$work/pty_bare.txt"
: >"$work/cpu_on.txt"
: >"$work/cpu_off.txt"
time_pty() {
  ours_args bench_large "$work/large.sql"
  local words
  words=$(printf '%q ' "${tool_args[@]}")
  case $1 in
    on)
      on_pty "exec $words"
      grep -q 'sqlimport: [0-9]*%' "$work/pty.out" ||
        { echo "no progress line was shown" >&2; exit 1; }
      ;;
    off) on_pty "exec $words 2>/dev/null" ;;
    bare) on_pty "$(bare bench_large "$work/large.sql")" ;;
  esac
  cat "$work/t" >>"$work/pty_$1.txt"
  if [ "$1" != bare ]; then
    # CPU time as a share of the wall time, in per cent.
    awk -v ns="$(cat "$work/ran")" -v s="$(cat "$work/t")" \
      'BEGIN { printf "%.4f %.1f\n", ns / 1e7 / s, ns / 1e6 }' >>"$work/cpu_$1.txt"
  fi
}
: >"$work/pty_ratio.txt"
run=0
until settled "$work/pty_ratio.txt"; do
  run=$((run + 1))
  case $((run % 3)) in
    1) order="on bare off" ;;
    2) order="bare off on" ;;
    0) order="off on bare" ;;
  esac
  for which in $order; do
    sleep 3
    time_pty "$which"
  done
  awk -v a="$(tail -n 1 "$work/pty_on.txt")" \
    -v b="$(tail -n 1 "$work/pty_bare.txt")" 'BEGIN { print a / b }' >>"$work/pty_ratio.txt"
  echo "   run $run: progress $(tail -n 1 "$work/pty_on.txt") s, bare $(tail -n 1 "$work/pty_bare.txt") s, no line $(tail -n 1 "$work/pty_off.txt") s; tool CPU $(tail -n 1 "$work/cpu_on.txt" | cut -d' ' -f2) ms with the line, $(tail -n 1 "$work/cpu_off.txt" | cut -d' ' -f2) ms without"
done
pty_on=$(median <"$work/pty_on.txt")
pty_bare=$(median <"$work/pty_bare.txt")
pty_off=$(median <"$work/pty_off.txt")
cpu_on_share=$(cut -d' ' -f1 "$work/cpu_on.txt" | median)
cpu_on_ms=$(cut -d' ' -f2 "$work/cpu_on.txt" | median)
cpu_off_ms=$(cut -d' ' -f2 "$work/cpu_off.txt" | median)

echo "== 6. a flood of $flood_mib MiB of output"
cat >"$work/stub/mysql" <<EOF
#!/bin/sh
exec dd if=/dev/zero bs=1M count=$flood_mib status=none
EOF
chmod +x "$work/stub/mysql"
PATH=$stub_path hyperfine -N --warmup 1 --runs 5 --export-json "$work/flood.json" \
  "$tool -p '' -path /dev/null" \
  "/bin/sh -c 'mysql | cat >/dev/null'" >/dev/null
PATH=$stub_path /usr/bin/time -v "$tool" -p '' -path /dev/null 2>"$work/flood.time" >/dev/null
flood_tool=$(jq -r '.results[0].median' "$work/flood.json")
flood_cat=$(jq -r '.results[1].median' "$work/flood.json")
flood_rss=$(awk -F': ' '/Maximum resident/ { print $2 }' "$work/flood.time")

measure_compressed

table=$(
  cat <<EOF
| measurement | sqlimport | reference | result | goal |
|---|---|---|---|---|
$startup_row
$one_rows
$small_rows
$before_rows
| large import, $(calc %.0f "$large_bytes / 1000000") MB dump (paired rounds, the order flipping; times are medians) | $(calc %.2f "$large_tool") s | $(calc %.2f "$large_bare") s bare client | $(spread_cell "$work/large_ratio.txt") | within 1% |
| the same at a pseudo-terminal, progress line shown (as above) | $(calc %.2f "$pty_on") s; $(calc %.2f "$pty_off") s with \`2>/dev/null\` | $(calc %.2f "$pty_bare") s bare client | $(spread_cell "$work/pty_ratio.txt") | within 1% |
| the tool's own CPU time in that import (median of $(wc -l <"$work/cpu_on.txt")) | $(calc %.1f "$cpu_on_ms") ms with the line, $(calc %.1f "$cpu_off_ms") ms without | wall time | $(calc %.2f "$cpu_on_share")% of the wall time | < 1% |
| flood of $flood_mib MiB on stdout (median of 5) | $(calc %.3f "$flood_tool") s, $(calc %.2f "$flood_mib / 1024 / $flood_tool") GiB/s | $(calc %.3f "$flood_cat") s \`cat > /dev/null\` | peak RSS $(calc %.1f "$flood_rss / 1024") MiB | >= 1 GiB/s, < 16 MiB |
$compressed_rows
EOF
)

{
  echo "# Benchmark results"
  echo
  echo "Made by \`bash bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo
  echo "- machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)"
  echo "- server: $(mariadbd --version | sed 's/^.*Ver //')"
  echo "- client: $(mysql --version)"
  echo "- sqlimport: release and static builds (CMake presets) of $(git -C "$repo" rev-parse --short HEAD); the release build's C++ runtime $(runtime_name "$runtime"), its shared libraries $(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')"
  echo "- the static build: $(file -b "$tool_static" | cut -d, -f1-4)"
  echo "- compressors: $(gzip --version | head -n 1), $(zstd --version | sed 's/^\*\*\* //; s/, by.*//'), $(xz --version | head -n 1), bzip2 $(bzip2 --help 2>&1 | sed -n '1s/.*Version \([^,]*\),.*/\1/p')"
  echo "- $compressed_load"
  echo
  echo "$table"
  echo
  echo "$compressed_notes"
} >bench/RESULTS.md

echo
echo "$table"
echo
echo "written to bench/RESULTS.md"
