#!/usr/bin/env bash
# Installs what is missing, builds Kelm with warnings as errors and runs
# every test: unit tests and the functional suite against loopback servers;
# then the same suite in a second tree built with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh), the concurrency suite
# in a tree built with ThreadSanitizer (scripts/tsan.sh), and every fuzz
# target for a bounded time (KELM_FUZZ_SECONDS each, default 15; 0 only
# builds). The sanitizer tree builds while the plain suite runs, and the
# ThreadSanitizer tree and the fuzz targets build while the sanitizer suite
# runs: most tests wait on sockets and timers, so they overlap well even on
# two cores.
#
#   scripts/test.sh [--no-sanitize] [--no-tsan] [--no-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=1
tsan=1
fuzz=1
for arg in "$@"; do
  case $arg in
    --no-sanitize) sanitize=0 ;;
    --no-tsan) tsan=0 ;;
    --no-fuzz) fuzz=0 ;;
    *) echo "usage: $0 [--no-sanitize] [--no-tsan] [--no-fuzz]" >&2; exit 2 ;;
  esac
done
build=${BUILD_DIR:-build}
asan=${SANITIZE_DIR:-build-asan}
tsandir=${TSAN_DIR:-build-tsan}
fuzzdir=$PWD/${FUZZ_DIR:-build-fuzz}
fuzz_seconds=${KELM_FUZZ_SECONDS:-15}
jobs=$(nproc)

scripts/install-deps.sh
scripts/check-banned.sh
scripts/build.sh

pids=()
# Runs "$@" in the background with its output in log file $1.
background() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}
# Waits for the background job with pid $1; shows its log on failure.
finish() {
  local pid=$1 log=$2 what=$3
  if wait "$pid"; then
    return 0
  fi
  echo "test: $what failed:" >&2
  tail -n 200 "$log" >&2
  return 1
}

status=0
mkdir -p "$asan" "$tsandir" "$fuzzdir"
if [ $sanitize = 1 ]; then
  background "$asan/build.log" scripts/sanitize.sh --build-only
  asan_build=${pids[-1]}
fi

(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600) || status=1

tsan_build=
if [ $tsan = 1 ]; then
  background "$tsandir/build.log" scripts/tsan.sh --build-only
  tsan_build=${pids[-1]}
fi

fuzz_build=
if [ $fuzz = 1 ]; then
  background "$fuzzdir/build.log" sh tests/fuzz/build.sh -b "$fuzzdir" -j "$jobs" 0
  fuzz_build=${pids[-1]}
fi

if [ $sanitize = 1 ]; then
  if finish "$asan_build" "$asan/build.log" "the sanitizer build"; then
    scripts/sanitize.sh --test-only || status=1
  else
    status=1
  fi
fi

if [ $tsan = 1 ]; then
  if finish "$tsan_build" "$tsandir/build.log" "the ThreadSanitizer build"; then
    scripts/tsan.sh --test-only || status=1
  else
    status=1
  fi
fi

if [ $fuzz = 1 ]; then
  if finish "$fuzz_build" "$fuzzdir/build.log" "the fuzz build"; then
    if [ "$fuzz_seconds" -gt 0 ]; then
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
      fuzz_status=0
      sh tests/fuzz/build.sh -b "$fuzzdir" -j "$jobs" "$fuzz_seconds" \
        >"$fuzzdir/run.log" 2>&1 || fuzz_status=$?
      # Per target: its name and final figures (executions per second,
      # coverage and features reached); the whole log when a target failed.
      grep -a -E '^== |DONE|stat::average_exec_per_sec|stat::new_units' "$fuzzdir/run.log" || true
      if [ $fuzz_status -ne 0 ]; then
        grep -a -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED)' "$fuzzdir/run.log" | tail -n 300
        status=1
      fi
    fi
  else
    status=1
  fi
fi

if [ $status -ne 0 ]; then
  echo "test: FAILED" >&2
fi
exit $status
