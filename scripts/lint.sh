#!/usr/bin/env bash
# Static checks on every tracked source, script and document (the includes
# of demo/source run one way, clang-format, cppcheck, clang-tidy with the
# checks in .clang-tidy, ShellCheck, and the links of the Markdown files).
# Each stage runs even when one before it failed; any finding fails the run.
# A new check is one more `stage` line.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp')
mapfile -t headers < <(git ls-files '*.h')
mapfile -t scripts < <(git ls-files '*.sh' '*.bash' '*.bats' .ci/run debian/tests/help-and-version debian/tests/import)
failed=()

# stage NAME COMMAND...: runs one check under its name.
stage() {
  local name=$1
  shift
  echo "== $name"
  "$@" || failed+=("$name")
}

# Headers are checked through the sources that include them; a header on
# its own makes cppcheck think its struct members are never used.
cppcheck_sources() {
  cppcheck --quiet --std=c++17 --language=c++ --library=googletest \
    --enable=warning,style,performance,portability \
    --suppress=useStlAlgorithm --inline-suppr --error-exitcode=1 \
    -I demo/source -I demo/tests "${sources[@]}"
}

# Every tracked source is in the fuzz preset's compile commands (the fuzz
# target too), which configuring writes along with the generated sources
# they need; those generated files are left out.
clang_tidy_sources() {
  cmake --preset fuzz >/dev/null
  run-clang-tidy -p build-fuzz -quiet -j "$(nproc)" "^$PWD/(demo|bench)/" \
    2> >(grep -v ' warnings\? generated\.$' >&2) |
    grep -v '^clang-tidy.* -quiet '
  return "${PIPESTATUS[0]}"
}

stage includes bash scripts/check-includes.sh
stage clang-format clang-format --dry-run --Werror "${sources[@]}" "${headers[@]}"
stage shellcheck shellcheck "${scripts[@]}"
stage links bash scripts/check-links.sh
stage cppcheck cppcheck_sources
stage clang-tidy clang_tidy_sources

if [ "${#failed[@]}" -gt 0 ]; then
  echo "lint: findings above (${failed[*]})"
  exit 1
fi
echo "lint: clean"
