#!/usr/bin/env bash
# The one command that installs what is missing, builds and runs every test.
# The builds are the CMake presets in CMakePresets.json: release (build/),
# sanitizers (build-asan/) and fuzz (build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release
cmake --build --preset release -j "$(nproc)"

# A throwaway MariaDB server for the integration tests, stopped on any exit
# (failure and Ctrl-C included). Where none can be started those tests are
# skipped with the reason, except in CI, where that fails the run.
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/sqlimport-sandbox.XXXXXX")
trap 'bash scripts/mariadb-sandbox.sh stop "$sandbox"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if bash scripts/mariadb-sandbox.sh start "$sandbox"; then
  # shellcheck source=/dev/null
  source "$sandbox/env"
  [ "$SANDBOX_PORT" = 3306 ] || echo "test.sh: port 3306 is taken by another" \
    "server, so integration_defaults (no arguments at all) will be skipped" >&2
elif [ "${CI:-}" = true ]; then
  echo "test.sh: the MariaDB server could not be started" >&2
  exit 1
else
  export SANDBOX_SKIP_REASON="the MariaDB server could not be started (see the messages above)"
  echo "test.sh: $SANDBOX_SKIP_REASON; skipping the integration tests" >&2
fi

ctest --preset release -j "$(nproc)"

# The Debian package and the static tarball, each built twice from a copy
# of the tree and compared, then checked (lintian, hardening, the notices)
# and the package installed into a clean Debian root and purged again.
bash scripts/package-test.sh

# The same suite again under AddressSanitizer and UBSan, where any report
# fails (the large dump, which exercises the server more than the tool, runs
# in the release build only).
cmake --preset sanitizers
cmake --build --preset sanitizers -j "$(nproc)"
ctest --preset sanitizers -j "$(nproc)"

# Coverage-guided fuzzing of the scan and command composition, then linting.
bash scripts/fuzz.sh
bash scripts/lint.sh
