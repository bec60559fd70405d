#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the plug-in installer utility's main job on the default
# local machine root ($QORV_MACHINE_ROOT, else ~/.local/state/qorv/machine).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
source scripts/env.sh
cmake --preset default >/dev/null
# Only what the main job runs: the utility and the tool that prepares the machine root.
cmake --build --preset default -j "$QORV_JOBS" --target pindrel pindrel_demo_machine 2>&1 | tail -n 5
exec scripts/run-main-job.sh "$@"
