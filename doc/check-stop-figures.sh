#!/usr/bin/env bash
# Fails when a figure of the stop in the manual page, the README or the
# design document differs from its constant in demo/source/stop.h, when the
# manual's systemd unit gives the stop less time than it can take, or when a
# figure this check knows of can no longer be found there (reworded: teach
# the check the new words, don't drop it). The hurried steps are figures of
# the design document's timeline alone.
set -euo pipefail

root=${1:?usage: check-stop-figures.sh SOURCE_DIR}
header=$root/demo/source/stop.h
manual=$root/doc/sqlimport.1.scd
readme=$root/README.md
design=$root/doc/design.md
status=0

fail() {
  echo "$*"
  status=1
}

# The value of `constexpr int NAME = N;` in stop.h.
constant() {
  local value
  value=$(sed -n "s/^constexpr int $1 = \([0-9][0-9]*\);.*/\1/p" "$header")
  if [ -z "$value" ]; then
    echo "stop.h has no constant $1" >&2
    exit 1
  fi
  echo "$value"
}

# Every figure in the text ("1 s", "250 ms", "2.5 s"), in milliseconds, one
# a line.
figures() {
  grep -oE '[0-9]+(\.[0-9]+)? m?s\b' <<<"$1" |
    awk '{ print ($2 == "s") ? $1 * 1000 : $1 }'
}

# check WHERE TEXT EXPECTED...: the figures in TEXT are EXPECTED, in order.
check() {
  local where=$1 text=$2
  shift 2
  if [ -z "$text" ]; then
    fail "$where: not found (reworded? then teach this check the new words)"
    return
  fi
  local found
  found=$(figures "$text" | paste -sd ' ')
  if [ "$found" != "$*" ]; then
    fail "$where: says ${found:-no figure} ms where stop.h gives $* ms: $text"
  fi
}

grace=$(constant kStopGraceMs)
give_up=$(constant kStopGiveUpMs)
report_grace=$(sed -n 's/^constexpr int kReportGraceMs = \([0-9][0-9]*\);.*/\1/p' \
  "$root/demo/source/output.h")

# The manual gives the user one figure, how long a stop takes at most
# before the report: until SIGKILL, and the give-up after it. (The steps
# between are the design document's.)
longest=$((grace + give_up))
manual_text=$(tr '\n' ' ' <"$manual" | tr -s ' ')
check "manual, stopped within about" \
  "$(grep -oE 'stopped within about [0-9.]+ m?s' <<<"$manual_text" || true)" "$longest"
# The systemd example: that figure, and a TimeoutStopSec= longer than the
# stop, the report's reader included, can take, so that systemd's SIGKILL
# never comes first.
check "manual, longer than the stop" \
  "$(grep -oE 'longer than the stop \(about [0-9.]+ m?s' <<<"$manual_text" || true)" "$longest"
stop_sec=$(sed -n 's/^TimeoutStopSec=\([0-9][0-9]*\)$/\1/p' "$manual")
if [ -z "$stop_sec" ] || [ -z "$report_grace" ]; then
  fail "manual: no TimeoutStopSec= in seconds, or output.h no kReportGraceMs"
elif [ $((stop_sec * 1000)) -le $((grace + give_up + report_grace)) ]; then
  fail "manual: TimeoutStopSec=$stop_sec is not longer than the stop's $((grace + give_up + report_grace)) ms at most"
fi

# The README's one figure: when what is left is killed.
sentence=$(tr '\n' ' ' <"$readme" | tr -s ' ' |
  grep -oE 'still runs [0-9.]+ m?s after the signal is killed' || true)
check "README, what still runs is killed" "$sentence" "$grace"

# The design's timeline: each row naming a constant starts with its figure.
# (The back-quotes below are Markdown's, not the shell's.)
# shellcheck disable=SC2016
named='`kStop[A-Za-z]+Ms`'
rows=0
while IFS= read -r line; do
  name=$(grep -oE "$named" <<<"$line" | tr -d '`')
  first=$(figures "$line" | head -n 1)
  if [ "$first" != "$(constant "$name")" ]; then
    fail "design: says ${first:-no figure} ms for $name, stop.h $(constant "$name") ms: $line"
  fi
  rows=$((rows + 1))
done < <(grep -E "^\|.*\| $named \|\$" "$design")
if [ "$rows" -eq 0 ]; then
  fail "design: no row of the timeline names a constant of stop.h"
fi

exit "$status"
