#!/usr/bin/env bats
# Compressed scripts against a real MariaDB server and the real client:
# gzip, zstd, xz and bzip2, told by their content, from a file and through
# a pipe. A damaged file runs nothing; a damaged stream ends the client
# before the statement the damage cut.
#
# The server comes from scripts/test.sh, as in integration_test.bats.
# shellcheck disable=SC2154 # case_dir, tool, bg_pid: see harness.bash

setup_file() {
  load harness
  [ -n "${SANDBOX_CNF:-}" ] || return 0
  # Lower case: the tool lowers every value, paths included.
  local dir=/tmp/sqlimport-fixtures.$$
  mkdir -m 700 "$dir"
  echo "$dir" >"$BATS_FILE_TMPDIR/fixtures"
  # The sample database's dump, and its tables' checksums.
  admin -e "DROP DATABASE IF EXISTS it_zsrc; CREATE DATABASE it_zsrc"
  admin it_zsrc <"$BATS_TEST_DIRNAME/integration_data.sql"
  mariadb-dump --defaults-file="$SANDBOX_CNF" --routines --triggers it_zsrc \
    >"$dir/dump.sql"
  checksums it_zsrc >"$dir/checksums"
  # Each format, and the ways a file can hold several parts of one.
  gzip -1 -c "$dir/dump.sql" >"$dir/dump.sql.gz"
  zstd -q -1 -c "$dir/dump.sql" >"$dir/dump.sql.zst"
  xz -0 -T2 -c "$dir/dump.sql" >"$dir/dump.sql.xz"
  bzip2 -1 -c "$dir/dump.sql" >"$dir/dump.sql.bz2"
  split -n 3 -d "$dir/dump.sql" "$dir/part."
  local part
  for part in "$dir"/part.0?; do
    gzip -1 -c "$part" >>"$dir/members.gz"
    # A skippable frame between two frames: 16 bytes of nothing to decode.
    printf '\x50\x2a\x4d\x18\x08\x00\x00\x0012345678' >>"$dir/frames.zst"
    zstd -q -1 -c "$part" >>"$dir/frames.zst"
  done
  rm "$dir"/part.0?
}

teardown_file() {
  if [ -n "${SANDBOX_CNF:-}" ]; then
    admin -e "DROP DATABASE IF EXISTS it_zsrc" || true
    rm -rf "$(cat "$BATS_FILE_TMPDIR/fixtures")"
  fi
}

setup() {
  load harness
  need_server
  start_case
  # shellcheck source=/dev/null
  source "$BATS_TEST_DIRNAME/echo_line.sh"
  fixtures=$(cat "$BATS_FILE_TMPDIR/fixtures")
}

teardown() {
  if [ -n "${case_dir:-}" ]; then end_case; fi
}

admin() {
  mariadb --defaults-file="$SANDBOX_CNF" --default-character-set=utf8mb4 "$@"
}

query() {
  admin -N -B -e "$1" || fail "query failed: $1"
}

fresh_database() {
  query "DROP DATABASE IF EXISTS \`$1\`; CREATE DATABASE \`$1\`" >/dev/null
}

# Every table of database $1 with its row count and checksum.
checksums() {
  local table
  for table in $(admin -N -B -e "SHOW FULL TABLES FROM \`$1\` WHERE Table_type = 'BASE TABLE'" | cut -f1); do
    admin -N -B -e "SELECT COUNT(*) FROM \`$1\`.\`$table\`; CHECKSUM TABLE \`$1\`.\`$table\`" |
      sed "s/^$1\\./DB./"
  done
}

# The tool as a user runs it against the sandbox, as root.
import() {
  "$tool" -h 127.0.0.1 -port "$SANDBOX_PORT" -u root -p "$SANDBOX_PASSWORD" "$@"
}

# The echo line for a compressed script: the client reads the tool's pipe.
decoding_echo_line() { # DATABASE
  expected_echo_line 3 "$SANDBOX_PORT" 127.0.0.1 root "$1" "" decoded
}

# The output of a run refused or ended with REPORT: the echo line, then the
# report twice.
report_output() { # ECHO REPORT
  printf '%s\n\n%s\n\n%s\n' "$1" "$2" "$2"
}

# A small script: a first table filled, a pause, then a many-row INSERT.
# Written as two gzip members, the first ending after a complete row of
# that INSERT, so that everything before a cut decodes exactly; the second
# cut after its 10-byte header gives nothing more.
small_script() { # DIR
  {
    echo "CREATE TABLE first_rows (id INT PRIMARY KEY);"
    for i in $(seq 1 300); do echo "INSERT INTO first_rows VALUES ($i);"; done
    # The client is still at work here when it has read the whole of what
    # comes before the cut.
    echo "DO SLEEP(0.5);"
    echo "INSERT INTO first_rows VALUES (301);"
    echo "CREATE TABLE cut_rows (id INT PRIMARY KEY);"
    printf "INSERT INTO cut_rows VALUES (1),(2)"
  } | gzip -c >"$1/head.gz"
  printf ',(3);\nINSERT INTO first_rows VALUES (0);\n' | gzip -c >"$1/tail.gz"
}

@test "each format imports what the plain dump does from a file and through a pipe" {
  if grep -qa __asan_init "$tool"; then
    skip "the sanitizers build leaves the large dump to the release build"
  fi
  local file way db=it_zdst
  # The name decides nothing: the parts are named as a plain script.
  cp "$fixtures/members.gz" "$case_dir/members.sql"
  for file in "$fixtures/dump.sql.gz" "$case_dir/members.sql" \
    "$fixtures/dump.sql.zst" "$fixtures/frames.zst" "$fixtures/dump.sql.xz" \
    "$fixtures/dump.sql.bz2"; do
    for way in file pipe; do
      fresh_database "$db"
      if [ "$way" = file ]; then
        clean import -database "$db" -path "$file" >"$case_dir/out" 2>&1
      else
        # A pipe, not the file itself behind /dev/stdin.
        # shellcheck disable=SC2002
        cat "$file" | clean import -database "$db" -path /dev/stdin \
          >"$case_dir/out" 2>&1
      fi
      assert_equal "$file by $way: $(cat "$case_dir/out")" \
        "$file by $way: $(decoding_echo_line "$db")"
      assert_equal "$file by $way: $(checksums "$db")" \
        "$file by $way: $(cat "$fixtures/checksums")"
    done
  done
  query "DROP DATABASE $db"
}

@test "a damaged file runs nothing and the report says what and where" {
  local dir=$case_dir size name message peak
  small_script "$dir"
  cat "$dir/head.gz" "$dir/tail.gz" >"$dir/whole.gz"
  size=$(stat -c %s "$dir/whole.gz")
  head -c 3 "$dir/whole.gz" >"$dir/magic.gz"
  head -c 7 "$dir/whole.gz" >"$dir/header.gz"
  head -c $((size / 2)) "$dir/whole.gz" >"$dir/half.gz"
  head -c $((size - 8)) "$dir/whole.gz" >"$dir/trailer.gz"
  # Whole members up to a statement's end, or a complete row, then a cut.
  { cat "$dir/head.gz"; head -c 10 "$dir/tail.gz"; } >"$dir/row.gz"
  { printf 'SELECT 1;\n' | gzip -c; head -c 10 "$dir/tail.gz"; } >"$dir/statement.gz"
  # One bit of the deflate data flipped: the checksum at the latest says so.
  cp "$dir/whole.gz" "$dir/flipped.gz"
  local byte
  byte=$(od -An -tu1 -j200 -N1 "$dir/whole.gz")
  # shellcheck disable=SC2059 # the octal escape is the format
  printf "$(printf '\\%03o' $((byte ^ 4)))" |
    dd of="$dir/flipped.gz" bs=1 seek=200 conv=notrunc status=none
  { cat "$dir/whole.gz"; printf 'garbage'; } >"$dir/garbage.gz"
  gzip -dc "$dir/whole.gz" | zstd -q -c | head -c 100 >"$dir/cut.zst"
  gzip -dc "$dir/whole.gz" | xz -c | head -c 100 >"$dir/cut.xz"
  gzip -dc "$dir/whole.gz" | bzip2 -c | head -c 100 >"$dir/cut.bz2"
  # A backup that failed before it wrote a byte: the name is all it has.
  : >"$dir/empty.sql.gz"
  # Archives that declare more memory than a decoder may take.
  head -c 1000 /dev/zero | zstd -q --ultra -22 --long=31 -c >"$dir/window.zst"
  head -c 1000 /dev/zero | xz --lzma2=dict=1536MiB -c >"$dir/dictionary.xz"
  while IFS='|' read -r name message; do
    fresh_database it_zbad
    # time(1) holds its output file open: the option file gets the next
    # number, which the echo line shows.
    clean /usr/bin/time -f '%M' -o "$dir/peak" \
      "$tool" -h 127.0.0.1 -port "$SANDBOX_PORT" -u root -p "$SANDBOX_PASSWORD" \
      -database it_zbad -path "$dir/$name" 2>&1 |
      sed -E '1s#/dev/fd/[0-9]+#/dev/fd/3#' >"$dir/out"
    # What is wrong, and where: the exact words, or their start.
    run sed -n 3p "$dir/out"
    [[ $output == "$dir/$name: "$message* ]] ||
      fail "$name: got '$output', want '$dir/$name: $message...'"
    assert_equal "$name: $(cat "$dir/out")" \
      "$name: $(report_output "$(decoding_echo_line it_zbad)" "$output")"
    assert_equal "$name: $(query "SHOW TABLES FROM it_zbad")" "$name: "
    peak=$(cat "$dir/peak")
    [ "$peak" -lt 65536 ] || fail "$name: the tool took $peak KiB"
  done <<EOF
empty.sql.gz|unexpected end of compressed data after 0 bytes
magic.gz|unexpected end of compressed data after 3 bytes
header.gz|unexpected end of compressed data after 7 bytes
half.gz|unexpected end of compressed data after $(grouped $((size / 2))) bytes
trailer.gz|unexpected end of compressed data after $(grouped $((size - 8))) bytes
row.gz|unexpected end of compressed data after $(grouped $(($(stat -c %s "$dir/head.gz") + 10))) bytes
statement.gz|unexpected end of compressed data after $(grouped "$(stat -c %s "$dir/statement.gz")") bytes
flipped.gz|damaged compressed data at byte
garbage.gz|unexpected data after the compressed data at byte $(grouped "$size")
cut.zst|unexpected end of compressed data after 100 bytes
cut.xz|unexpected end of compressed data after 100 bytes
cut.bz2|unexpected end of compressed data after 100 bytes
window.zst|needs more than
dictionary.xz|needs more than
EOF
  query "DROP DATABASE it_zbad"
}

@test "a damaged stream lands no row of the statement it cut" {
  local dir=$case_dir db=it_zstream
  small_script "$dir"
  { cat "$dir/head.gz"; head -c 10 "$dir/tail.gz"; } >"$dir/row.gz"
  fresh_database "$db"
  # shellcheck disable=SC2002 # a pipe, not the file behind /dev/stdin
  cat "$dir/row.gz" | SQLIMPORT_EXIT_STATUS=1 clean import -database "$db" \
    -path /dev/stdin >"$dir/out" 2>&1 || status=$?
  # Every statement before the cut ran; the INSERT it cut after a complete
  # row did not, and nothing after it.
  assert_equal "$(query "SELECT COUNT(*) FROM $db.first_rows")" 301
  assert_equal "$(query "SELECT COUNT(*) FROM $db.cut_rows")" 0
  assert_equal "${status:-0}" 1
  assert_equal "$(cat "$dir/out")" "$(report_output "$(decoding_echo_line "$db")" \
    "/dev/stdin: unexpected end of compressed data after $(grouped "$(stat -c %s "$dir/row.gz")") bytes
the client was ended there: the statements before the damage ran, and none after it")"

  # A statement that fails before the damage ends the client by itself:
  # its error is the report, the damage beside it.
  fresh_database "$db"
  { printf 'SELEC 1;\n' | gzip -c; head -c 10 "$dir/tail.gz"; } >"$dir/failing.gz"
  # shellcheck disable=SC2002 # a pipe, not the file behind /dev/stdin
  cat "$dir/failing.gz" | clean import -database "$db" -path /dev/stdin >"$dir/out" 2>&1
  assert_equal "$(grep -c '^ERROR 1064 ' "$dir/out") $(grep -c '^exit status 1$' "$dir/out")" "2 2"
  assert_equal "$(grep -c '^/dev/stdin: unexpected end of compressed data' "$dir/out")" 2
  lacks "$dir/out" "the client was ended there"
  query "DROP DATABASE $db"
}

@test "a stop or a kill of the tool mid-stream lands no row of the statement it holds" {
  local dir=$case_dir db=it_zkill signal
  small_script "$dir"
  mkfifo "$dir/stream"
  for signal in TERM KILL; do
    fresh_database "$db"
    # The writer holds the stream open after the first member: the client
    # then holds the INSERT cut after a complete row, waiting for more.
    { cat "$dir/head.gz"; exec sleep 600; } >"$dir/stream" &
    local writer=$!
    STUB_MARK=$mark clean_bg "$tool" -h 127.0.0.1 -port "$SANDBOX_PORT" -u root \
      -p "$SANDBOX_PASSWORD" -database "$db" -path "$dir/stream"
    wait_for 60 rows_are "SELECT COUNT(*) FROM $db.first_rows" 301
    kill -s "$signal" "$bg_pid"
    # The job ends while the stream is still open: no end of input came.
    wait_for 30 no_job_left
    kill "$writer"
    wait "$writer" 2>/dev/null || true
    assert_equal "$signal: $(query "SELECT COUNT(*) FROM $db.cut_rows")" "$signal: 0"
  done
  query "DROP DATABASE $db"
}

rows_are() { [ "$(admin -N -B -e "$1" 2>/dev/null)" = "$2" ]; }
