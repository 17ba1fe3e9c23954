#!/usr/bin/env bash
# Fails when a link in a tracked Markdown file leads nowhere: a relative link
# to a file that does not exist, or to a heading (#anchor) that the file does
# not have. Links to the web are not followed, so the check works offline.
#
# The checker is remark with remark-validate-links from the npm registry, at
# the versions pinned in scripts/links/package-lock.json; Debian's own link
# checker (linkchecker) finds missing files but not missing headings. They are
# installed into scripts/links/node_modules on first use, and Node.js with
# npm from Debian when the machine has no npm.
set -euo pipefail
cd "$(dirname "$0")/.."

tools=scripts/links
if ! command -v npm >/dev/null; then
  echo "installing: nodejs npm"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    nodejs npm >/dev/null
fi
# Again whenever the lock changed since the last install.
if ! cmp -s "$tools/package-lock.json" "$tools/node_modules/.package-lock.json.installed"; then
  npm ci --prefix "$tools" --no-audit --no-fund --loglevel=error >/dev/null
  cp "$tools/package-lock.json" "$tools/node_modules/.package-lock.json.installed"
fi

mapfile -t documents < <(git ls-files '*.md')
# repository:false: links are checked against the files here, not against a
# hosting service's URLs.
"$tools/node_modules/.bin/remark" --no-config --no-stdout --quiet --frail \
  --color=false \
  --use "$PWD/$tools/node_modules/remark-validate-links/index.js=repository:false" \
  "${documents[@]}"
