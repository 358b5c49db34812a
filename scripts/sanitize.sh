#!/usr/bin/env bash
# Builds Kelm with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (or SANITIZE_DIR) and runs every unit and functional test in
# it. Any sanitizer report fails the run, also one from a kelm process whose
# exit status a functional case did not check: reports go to files under
# <dir>/sanitizer-reports/ and the run fails when one exists.
#
#   scripts/sanitize.sh [--build-only | --test-only] [CTEST ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${SANITIZE_DIR:-build-asan}
mode=all
case ${1:-} in
  --build-only) mode=build; shift ;;
  --test-only) mode=test; shift ;;
esac

if [ "$mode" != test ]; then
  BUILD_DIR=$dir scripts/build.sh -DKELM_SANITIZE=ON -DKELM_BUILD_BENCH=OFF
fi
[ "$mode" = build ] && exit 0

. scripts/sanitizer-reports.sh
reports="$PWD/$dir/sanitizer-reports"
reports_reset "$reports"
# halt_on_error: the first fault ends the process; abort_on_error off keeps
# core dumps away; a distinct exit code makes a fault visible in any status
# check. detect_leaks reports leaks at exit (LeakSanitizer).
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87:log_path=$reports/ubsan"
export LSAN_OPTIONS="exitcode=88:log_path=$reports/lsan"

status=0
(cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@") || status=$?

reports_check "$reports" sanitize 60 sanitizer || status=1
exit $status
