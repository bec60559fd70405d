#!/usr/bin/env bash
# Sets up what is missing, builds and runs every test.
#   ./test.sh            default build
#   ./test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   ./test.sh tsan       ThreadSanitizer
#   ./test.sh default --only router_tests   builds that one test program and runs its tests only
# Extra arguments after the preset (and --only NAME) go to ctest (e.g. ./test.sh default -R Router).
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-default}"
shift || true
only=""
if [ "${1:-}" = --only ]; then
  only="${2:?--only needs the name of a test program, e.g. router_tests}"
  shift 2
fi
./scripts/install-deps.sh all
source scripts/env.sh
# QORV_WARNINGS_AS_ERRORS=ON makes every warning of the build an error (CI reads the build's output instead).
cmake --preset "$preset" ${QORV_WARNINGS_AS_ERRORS:+-DQORV_WARNINGS_AS_ERRORS=$QORV_WARNINGS_AS_ERRORS} >/dev/null
if [ -n "$only" ]; then
  cmake --build --preset "$preset" -j "$QORV_JOBS" --target "$only"
  set -- -L "^$only\$" "$@"
else
  cmake --build --preset "$preset" -j "$QORV_JOBS"
fi
extra=()
# TSan needs the address space layout its runtime expects.
[ "$preset" = tsan ] && export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
ctest --test-dir "build/$preset" --output-on-failure -j "$QORV_JOBS" "$@"
