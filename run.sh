#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the plug-in installer utility's main job on the default
# local machine root ($QORV_MACHINE_ROOT, else ~/.local/state/qorv/machine).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
source scripts/env.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$QORV_JOBS" 2>&1 | tail -n 5
if [ -x scripts/run-main-job.sh ]; then
  exec scripts/run-main-job.sh "$@"
fi
echo "Built. The plug-in installer utility itself is not built yet; ./test.sh runs what exists."
