#!/usr/bin/env bash
# Configures and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the checkout, so a fresh clone reuses earlier compilations.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# The page libraries the program embeds, as pinned in the lock file (again only when it changed).
if [[ ! public-vendor/node_modules/.package-lock.json -nt public-vendor/package-lock.json ]]; then
  (cd public-vendor && npm ci --no-audit --no-fund --silent)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" > /dev/null
ninja -C build -j "$(nproc)"
