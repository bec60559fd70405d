#!/usr/bin/env bash
# Sets up what is missing, builds and runs every test.
#   ./test.sh            default build
#   ./test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   ./test.sh tsan       ThreadSanitizer
#   ./test.sh default --only router_tests   builds that one test program and runs its tests only
# Extra arguments after the preset (and --only NAME) go to ctest (e.g. ./test.sh default -R Router).
set -euo pipefail
# The tree by its real path (a link to it would make the whole build again; see run.sh).
cd -P "$(dirname "$0")"
usage() {
  cat <<'USAGE'
usage: ./test.sh [default|asan|tsan] [--only NAME] [ctest arguments...]

Installs the missing Debian packages, builds and runs the tests of a build preset:
  default   the plain build (the default preset)
  asan      AddressSanitizer and UndefinedBehaviorSanitizer
  tsan      ThreadSanitizer
--only NAME builds the one test program NAME and runs its tests only (their CTest label is NAME):
  e.g. router_tests, ipc_tests, pindrel_tests, <fuzz target>_replay, scripts_test; after a build,
  `ctest --test-dir build/default --print-labels` lists them all.
More arguments go to ctest, e.g. `./test.sh default --only ipc_tests -R Proxy`. A selection that
matches no test fails. QORV_JOBS sets the number of compilers and of tests run at once
(QORV_TEST_JOBS, when set, the number of tests).
USAGE
}
# What to run to go on from where a Ctrl-C stopped: the command as it was given.
again="run the tests again (./test.sh${*:+ $*})"
# The preset may be left out: what follows then starts with an option (--only, or ctest's).
preset=default
case "${1:-}" in
  -h|--help|help) usage; exit 0 ;;
  default|asan|tsan) preset="$1"; shift ;;
  ""|-*) ;;
  *) echo "./test.sh: unknown preset '$1': default, asan or tsan (./test.sh --help)" >&2; exit 2 ;;
esac
only=""
if [ "${1:-}" = --only ]; then
  [ -n "${2:-}" ] || { echo "./test.sh: --only needs the name of a test program, e.g. router_tests" >&2; exit 2; }
  only="$2"
  shift 2
fi
# Each stage says so as it begins, and Ctrl-C in any of them where it stopped (stages.sh).
source scripts/stages.sh
dir="build/$preset"
echo "== checking the Debian packages and the build ($dir)"
step ./scripts/install-deps.sh all
source scripts/env.sh
# QORV_WARNINGS_AS_ERRORS=ON makes every warning of the build an error (CI reads the build's output instead).
take_build_folder "$dir"
configure_if_asked "$dir" --preset "$preset" \
  ${QORV_WARNINGS_AS_ERRORS:+-DQORV_WARNINGS_AS_ERRORS=$QORV_WARNINGS_AS_ERRORS}
# The build's own check re-runs CMake when a CMakeLists.txt, a module or a globbed folder changed.
stage="building ${only:-the tests}"
echo "== building ${only:-the tests} in $dir with $QORV_JOBS compilers"
if [ -n "$only" ]; then
  step cmake --build --preset "$preset" -j "$QORV_JOBS" --target "$only"
  set -- -L "^$only\$" "$@"
else
  step cmake --build --preset "$preset" -j "$QORV_JOBS"
fi
# Its tests run programs of the build (the demos' scripts run Ninja on it too): the folder is no
# longer this run's alone.
drop_build_folder
# A first run has no record of how long each test takes, and ctest would start the longest ones
# (the demos' scripts, numbered last) at the end, where they run alone: the committed record of a
# 2-core run (.ci/test-costs) starts them first. ctest keeps its own record after each run.
costs="$dir/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ] && [ -f .ci/test-costs ]; then
  mkdir -p "$(dirname "$costs")"
  cp .ci/test-costs "$costs"
fi
# TSan needs the address space layout its runtime expects.
[ "$preset" = tsan ] && export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
stage="running the tests"
echo "== running the tests of $dir, ${QORV_TEST_JOBS:-$QORV_JOBS} at once"
step ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "${QORV_TEST_JOBS:-$QORV_JOBS}" "$@"
