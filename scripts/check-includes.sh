#!/usr/bin/env bash
# Fails when two rooms of demo/source include each other through any path.
# A room is a header and its sources (foo.h, foo.cpp, foo.cpp.in) counted as
# one; every `#include "bar.h"` in it is an edge to the room bar, and tsort
# reports any loop among the edges.
set -euo pipefail
cd "$(dirname "$0")/../demo/source"

edges() {
  local file room dep
  for file in *.h *.cpp *.in; do
    room=${file%%.*}
    echo "$room $room"
    sed -n 's/^#include "\([^"/]*\)\.h".*$/\1/p' "$file" | while read -r dep; do
      [ "$dep" = "$room" ] || echo "$room $dep"
    done
  done
}

if ! edges | tsort >/dev/null; then
  echo "check-includes: the rooms above include each other; the includes of" \
    "demo/source must run one way" >&2
  exit 1
fi
echo "check-includes: the includes run one way"
