#!/usr/bin/env bash
# Static checks on every tracked source and script: the includes of
# demo/source run one way, clang-tidy (the checks in .clang-tidy), cppcheck,
# clang-format and shellcheck. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp')
mapfile -t headers < <(git ls-files '*.h')
mapfile -t scripts < <(git ls-files '*.sh' '*.bash' '*.bats' .ci/run)
status=0

echo "== includes"
bash scripts/check-includes.sh || status=1

echo "== clang-format"
clang-format --dry-run --Werror "${sources[@]}" "${headers[@]}" || status=1

echo "== shellcheck"
shellcheck "${scripts[@]}" || status=1

echo "== cppcheck"
# Headers are checked through the sources that include them; a header on
# its own makes cppcheck think its struct members are never used.
cppcheck --quiet --std=c++17 --language=c++ --library=googletest \
  --enable=warning,style,performance,portability \
  --suppress=useStlAlgorithm --inline-suppr --error-exitcode=1 \
  -I demo/source -I demo/tests "${sources[@]}" || status=1

echo "== clang-tidy"
# clang-tidy needs the compile commands, and the generated default password
# source that configuring writes: the release preset has both.
cmake --preset release >/dev/null
build=build
if ! printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet \
    2> >(grep -v ' warnings\? generated\.$' >&2); then
  status=1
fi

if [ "$status" -ne 0 ]; then
  echo "lint: findings above"
  exit 1
fi
echo "lint: clean"
