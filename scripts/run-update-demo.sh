#!/usr/bin/env bash
# The update road on the default machine root ($QORV_MACHINE_ROOT, else ~/.local/state/qorv/machine):
# a local HTTPS update server publishes build 1 and then build 2 as deltas against it, and the
# update host (the updates endpoint with the real pipeline, downloader and installer) takes each
# through the updates routes: check now, download, install. Run it again to find the machine up to
# date. Started by `./run.sh update`.
set -euo pipefail
# A relative root is the user's: taken from where the script was started, before it changes folder.
[ "${QORV_MACHINE_ROOT:-/}" = "${QORV_MACHINE_ROOT#/}" ] && export QORV_MACHINE_ROOT="$PWD/$QORV_MACHINE_ROOT"
cd "$(dirname "$0")/.."
build="${QORV_BUILD_DIR:-build/default}"
host="$build/test_support/qorv_update_host"
root="${QORV_MACHINE_ROOT:-$HOME/.local/state/qorv/machine}"
[ -x "$host" ] || { echo "$host is missing: build first (./run.sh update builds it)"; exit 1; }
export QORV_MACHINE_ROOT="$root"
source scripts/demo-root.sh
take_demo_root "$host" --check-root
# Temporary files of every program the demo starts stay in the root, as the main job's do.
mkdir -p "$root/tmp"
export TMPDIR="$root/tmp"
exec /usr/bin/python3 test_support/update_host/update_demo.py --host "$host" --machine-root "$root"
