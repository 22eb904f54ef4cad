#!/usr/bin/env bash
# Installs the dependencies and test peers, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
if [[ -f tests/package.json ]]; then (cd tests && npm install --no-audit --no-fund --silent); fi
scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
