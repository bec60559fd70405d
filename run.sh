#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the plug-in installer utility's main job on the default
# local machine root ($QORV_MACHINE_ROOT, else ~/.local/state/qorv/machine).
# `./run.sh update` runs the update road's demo instead (scripts/run-update-demo.sh).
set -euo pipefail
case "${1:-}" in
  -h|--help|help)
    cat <<'USAGE'
usage: ./run.sh [parameter text]   install missing packages, build, run the utility's main job
       ./run.sh update             the update road's demo (build 1, then build 2 as deltas)
       ./run.sh --help             this text

The parameter text is what the suite's installer hands the utility (default: /i 6318a727d31bc5d7):
  /i ID...     install the add-ins named by 16-character identifiers:
               6318a727d31bc5d7 Excel, f265758a5c0c92d3 PowerPoint, facafed1e789dace Word,
               18f4ca02ad3f3a1b Adobe, d53155da84dfb749 Lightroom
  /ic ID...    import the certificate, then install      /au   remove all add-ins
  /q           report the installed add-ins (a bit each)  /qnu  report whether an upgrade is needed
  /p           upgrade the installed add-ins              /k    upgrade them for the other accounts
  /c           import the publisher certificate           /r    restore the .NET trust settings
  /su          silent update                              /test1  send a test status note
Any other text (but update, help, -h and --help, which this script takes) goes to the utility as
it is; the utility answers a text it does not know with a result that says so.

The machine root (every file and registry value the run writes) is $QORV_MACHINE_ROOT,
else ~/.local/state/qorv/machine. Remove that folder to start again from a fresh machine.
USAGE
    exit 0 ;;
esac
# The root before the folder changes: a relative one is taken from where the user stood.
source "$(dirname "$0")/scripts/machine-root.sh"
machine_root || exit 1
# The tree by its real path, also when reached through a link: CMake names the build folder
# by the folder it was started in, and another name would make the whole build again.
cd -P "$(dirname "$0")"
./scripts/install-deps.sh
source scripts/env.sh
# QORV_BUILD_DIR: a build folder made before (the tests' own), whose programs the demos then run.
if [ -n "${QORV_BUILD_DIR:-}" ]; then
  dir="$QORV_BUILD_DIR"
else
  cmake --preset default >/dev/null
  dir=build/default
fi
# build <what> <target...>: says how many steps are to be built first (Ninja then shows the step
# of how many); nothing when all is built. The first build of either demo is about 150-165 steps
# (the other then needs few more): minutes, up to an hour on a busy machine (docs/building.md).
build() {
  local what="$1" manifest steps
  shift
  # Ninja's dry run stops at its manifest, which with globbed sources it always takes for changed:
  # counted over a copy without that step (the build itself still checks the globs).
  manifest="$(mktemp)"
  awk '/^build build\.ninja:/ { skip = 1; next } skip && /^$/ { skip = 0; next } !skip' "$dir/build.ninja" >"$manifest" 2>/dev/null || true
  steps="$(ninja -C "$dir" -f "$manifest" -n "$@" 2>/dev/null | grep -c '^\[' || true)"
  rm -f "$manifest"
  if [ "$steps" -eq 0 ]; then
    cmake --build "$dir" -j "$QORV_JOBS" --target "$@" | { grep -v -e '^ninja: no work to do\.$' -e '^\[0/[0-9]*\] Re-checking globbed directories\.\.\.$' || true; }
  else
    echo "== building $what: $steps steps (minutes the first time, up to an hour on a busy machine)"
    cmake --build "$dir" -j "$QORV_JOBS" --target "$@"
  fi
}
if [ "${1:-}" = update ]; then
  shift
  build "the update host" qorv_update_host
  exec scripts/run-update-demo.sh "$@"
fi
# Only what the main job runs: the utility and the tool that prepares the machine root.
build "the utility" pindrel pindrel_demo_machine
exec scripts/run-main-job.sh "$@"
