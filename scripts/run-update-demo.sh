#!/usr/bin/env bash
# The update road on the default machine root ($QORV_MACHINE_ROOT, else ~/.local/state/qorv/machine):
# a local HTTPS update server publishes build 1 and then build 2 as deltas against it, and the
# update host (the updates endpoint with the real pipeline, downloader and installer) takes each
# through the updates routes: check now, download, install. Run it again to find the machine up to
# date. Started by `./run.sh update`.
set -euo pipefail
# Ctrl-C before the demo's own start says where it stopped (steps.sh); the demo then says it.
source "$(dirname "$0")/steps.sh"
stage="checking the machine root"
again="run the demo again (./run.sh update)"
trap stopped INT
trap 'stopped terminated 143' TERM
source "$(dirname "$0")/machine-root.sh"
machine_root || exit 1
cd "$(dirname "$0")/.."
root="$QORV_MACHINE_ROOT"
source scripts/demo-root.sh
take_update_host_root
# Temporary files of every program the demo starts stay in the root, as the main job's do.
mkdir -p "$root/tmp"
export TMPDIR="$root/tmp"
# The demo takes Ctrl-C itself once it runs; while Python starts, a key would end it with a
# traceback, so it starts with the key ignored.
trap '' INT
exec /usr/bin/python3 test_support/update_host/update_demo.py --host "$host" --machine-root "$root"
