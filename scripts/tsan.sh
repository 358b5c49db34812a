#!/usr/bin/env bash
# Builds Kelm with ThreadSanitizer into build-tsan/ (or TSAN_DIR) and runs
# the concurrency suite in it (ctest -L concurrency: the unit tests that
# hammer each shared owner from several threads, and the functional suites
# labelled so). Any report fails the run, also one from a kelm process
# whose exit status a functional case did not check: reports go to files
# under <dir>/sanitizer-reports/ and the run fails when one exists.
#
#   scripts/tsan.sh [--build-only | --test-only] [CTEST ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${TSAN_DIR:-build-tsan}
mode=all
case ${1:-} in
  --build-only) mode=build; shift ;;
  --test-only) mode=test; shift ;;
esac

if [ "$mode" != test ]; then
  BUILD_DIR=$dir scripts/build.sh -DKELM_TSAN=ON -DKELM_STATIC_DEPS=OFF -DKELM_BUILD_BENCH=OFF
fi
[ "$mode" = build ] && exit 0

. scripts/sanitizer-reports.sh
reports="$PWD/$dir/sanitizer-reports"
reports_reset "$reports"
# halt_on_error: the first race ends the process; a distinct exit code makes
# it visible in any status check; second_deadlock_stack names both sides of
# a lock-order inversion.
export TSAN_OPTIONS="halt_on_error=1:exitcode=89:second_deadlock_stack=1:log_path=$reports/tsan"

status=0
(cd "$dir" && ctest -L concurrency --output-on-failure -j"$(nproc)" --timeout 900 "$@") || status=$?

reports_check "$reports" tsan 80 ThreadSanitizer || status=1
exit $status
