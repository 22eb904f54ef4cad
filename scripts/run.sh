#!/usr/bin/env bash
# Installs the dependencies, builds, and starts the server (arguments are passed on, e.g. --port 9000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
exec build/server/vornix "$@"
