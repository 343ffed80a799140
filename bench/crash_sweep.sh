#!/usr/bin/env bash
# The crash sweep: a real upgrade, and a real revert, of an installation
# whose two data directories differ (patch, replace, remove and added
# files), killed with SIGKILL just before each of their file-changing calls
# in turn, every one; after each kill the installation is recovered the
# ways an administrator would (the same run again, then the other one; for
# an upgrade also a revert at once) and compared with the installation an
# uninterrupted run gives. Prints, per run, the points tried and the points
# each way recovered.
#
#   bench/crash_sweep.sh [BUILD_DIR] [POINTS] [FILTER]
#
# BUILD_DIR is a build with the tests and -DUPVELOR_FAULT_INJECTION=ON
# (default: build-asan, the one scripts/test.sh makes). POINTS is "all"
# (the default), "every:K" or one number. FILTER picks the sweeps (default
# "CrashRun.*": the files; "CrashRunFixOverFix.*" a second hotfix over
# the first, which it takes out first; "CrashRunWithComponents.*" adds the
# five components, whose runs take longer). CI runs a spread of 14 points of
# each (the e2e tests CrashRun and CrashRunWithComponents).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-asan}" && pwd)
[ -x "$build/e2e_tests" ] || { echo "crash_sweep: no e2e_tests in $build (build with the tests)" >&2; exit 2; }
"$build/e2e_tests" --gtest_list_tests | grep -q CrashRun ||
  { echo "crash_sweep: $build was built without -DUPVELOR_FAULT_INJECTION=ON" >&2; exit 2; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=$(mktemp "${TMPDIR:-/tmp}/crash-sweep-XXXXXX.log")
status=0
UPVELOR_CRASH_POINTS=${2:-all} "$build/e2e_tests" --gtest_filter="${3:-CrashRun.*}" >"$log" 2>&1 || status=$?
grep -E '^(crash|disk-full) sweep:' "$log"
grep -E '^\[  (PASSED|FAILED)  \]' "$log"
[ "$status" = 0 ] || echo "crash_sweep: points failed; the whole output is in $log" >&2
exit "$status"
