#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the plug-in installer utility's main job on the default
# local machine root ($QORV_MACHINE_ROOT, else ~/.local/state/qorv/machine).
# `./run.sh update` runs the update road's demo instead (scripts/run-update-demo.sh).
set -euo pipefail
# A relative root is the user's: taken from where the script was started, before it changes folder.
[ "${QORV_MACHINE_ROOT:-/}" = "${QORV_MACHINE_ROOT#/}" ] && export QORV_MACHINE_ROOT="$PWD/$QORV_MACHINE_ROOT"
cd "$(dirname "$0")"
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
./scripts/install-deps.sh
source scripts/env.sh
cmake --preset default >/dev/null
# The first build compiles about 300 files (either demo; the other then needs few more). With an
# empty compiler cache the update host took 7 minutes with 3 compilers on 8 cores that other builds
# kept busy (load 21), and 52 minutes were seen on a more loaded 8-core machine. Later runs compile
# only what changed (seconds). Ninja shows the step of how many.
first_build="about 300 files the first time: minutes, up to an hour on a busy machine; seconds later"
if [ "${1:-}" = update ]; then
  shift
  echo "== building the update host ($first_build)"
  cmake --build --preset default -j "$QORV_JOBS" --target qorv_update_host
  exec scripts/run-update-demo.sh "$@"
fi
# Only what the main job runs: the utility and the tool that prepares the machine root.
echo "== building the utility ($first_build)"
cmake --build --preset default -j "$QORV_JOBS" --target pindrel pindrel_demo_machine
exec scripts/run-main-job.sh "$@"
