#!/usr/bin/env bash
# Configures and builds Kelm into build/ (or the directory in BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# The micro-benchmarks are built too where their library is installed
# (install-deps.sh --bench), so that they keep compiling.
bench=OFF
[ -f /usr/include/benchmark/benchmark.h ] && bench=ON
# OpenSSL, PCRE2 and the C++ runtime are linked in for start-up speed (the
# benchmark figures are of this build); a plain cmake build links them shared.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_WERROR=ON \
  -DKELM_STATIC_DEPS=ON -DKELM_BUILD_BENCH="$bench" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
