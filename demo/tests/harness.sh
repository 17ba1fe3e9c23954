# shellcheck shell=bash
# The black-box tests' common frame: named cases that assert on what a user
# sees and show their files when they fail. Sourced by bash scripts; needs
# $root (the test's scratch folder) and defines functions only.
#
#   begin NAME         starts a case; its files go in $case_dir
#   check TEXT CMD...  runs CMD; when it fails, the case fails with TEXT
#   end                reports the case; a failed one shows the files under
#                      $root/cases and whatever show_more prints, if defined;
#                      then after_case runs, if defined

passed=0
failed=0

# shellcheck disable=SC2154 # $root is the sourcing script's
begin() {
  case_name=$1
  case_failed=0
  case_dir="$root/cases/$case_name"
  mkdir -p "$case_dir"
}

check() {
  local description=$1
  shift
  if "$@"; then return 0; fi
  echo "  not ok: $description"
  case_failed=1
}

end() {
  if [ "$case_failed" = 0 ]; then
    passed=$((passed + 1))
    echo "ok: $case_name"
  else
    failed=$((failed + 1))
    echo "FAILED: $case_name; its files:"
    find "$root/cases" -type f -print0 2>/dev/null | sort -z |
      while IFS= read -r -d '' f; do
        echo "--- $f"
        head -c 3000 "$f" | cat -A | head -n 30
      done
    if declare -F show_more >/dev/null; then show_more; fi
  fi
  if declare -F after_case >/dev/null; then after_case; fi
  rm -rf "$root/cases"
}

# The summary line and the script's status.
summary() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}

not() { ! "$@"; }
same() { [ "$1" = "$2" ] || { printf '    expected: %q\n    actual:   %q\n' "$2" "$1"; false; }; }
contains() { grep -qF -- "$2" "$1"; }
not_contains() { ! grep -qF -- "$2" "$1"; }

# Closes every descriptor above 2 that this shell inherited (CTest passes
# its log on 3), so that what the tool passes on is only what a case gives
# it.
close_strays() {
  local fd
  for fd in /proc/"$BASHPID"/fd/*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] && [ "$fd" != 255 ] && eval "exec $fd>&-" 2>/dev/null
  done
  return 0
}
