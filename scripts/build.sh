#!/usr/bin/env bash
# Configures and builds Kelm into build/ (or the directory in BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
