#!/usr/bin/env bash
# Renders the manual page the way man(1) does and fails on any warning from
# groff, or when a section the page promises is missing from the result.
set -euo pipefail

page=${1:?usage: check-manpage.sh PAGE}
export LC_ALL=C.UTF-8 MANWIDTH=80
# man's sandbox is for pages from elsewhere; it also refuses the shared
# memory of a faketime that a reproducibility check runs the build under.
export MAN_DISABLE_SECCOMP=1
status=0

warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf 'groff warns about %s:\n%s\n' "$page" "$warnings"
  status=1
fi

# man adds its own preprocessing (tbl, encodings), so run it as a reader would.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
text=$(man --warnings -l "$page" 2>"$errors")
if [ -s "$errors" ]; then
  printf 'man warns about %s:\n%s\n' "$page" "$(cat "$errors")"
  status=1
fi

for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT PROGRESS 'EXIT STATUS' \
  'STOPPING AN IMPORT' SECURITY ENVIRONMENT FILES CAVEATS EXAMPLES 'SEE ALSO'; do
  if ! grep -qx "$section" <<<"$text"; then
    echo "section missing from the rendered page: $section"
    status=1
  fi
done
exit "$status"
