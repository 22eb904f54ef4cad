#!/usr/bin/env bash
# Installs the dependencies and test peers, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
if [[ -f tests/package.json ]]; then (cd tests && npm install --no-audit --no-fund --silent); fi
# CI has a fixed CPU budget, so the log says what the build took: wall time and CPU time (user +
# system of every compiler and linker it ran). The build's own output goes where it always went.
TIMEFORMAT='%R %U %S'
exec 3>&1 4>&2
build_times=$({ time scripts/build.sh >&3 2>&4; } 2>&1)
exec 3>&- 4>&-
read -r wall user sys <<< "$build_times"
awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN { printf "build: wall %.0f s, CPU %.0f s\n", w, u + s }'
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
