#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the plug-in installer utility's main job on the default
# local machine root ($QORV_MACHINE_ROOT, else ~/.local/state/qorv/machine).
# `./run.sh update` runs the update road's demo instead (scripts/run-update-demo.sh).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
source scripts/env.sh
cmake --preset default >/dev/null
if [ "${1:-}" = update ]; then
  shift
  cmake --build --preset default -j "$QORV_JOBS" --target qorv_update_host 2>&1 | tail -n 5
  exec scripts/run-update-demo.sh "$@"
fi
# Only what the main job runs: the utility and the tool that prepares the machine root.
cmake --build --preset default -j "$QORV_JOBS" --target pindrel pindrel_demo_machine 2>&1 | tail -n 5
exec scripts/run-main-job.sh "$@"
