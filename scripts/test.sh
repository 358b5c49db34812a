#!/usr/bin/env bash
# Installs what is missing, builds Kelm with warnings as errors and runs
# every test: unit tests and the functional suite against loopback servers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)" --timeout 600
