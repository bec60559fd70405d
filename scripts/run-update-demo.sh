#!/usr/bin/env bash
# The update road on the default machine root ($QORV_MACHINE_ROOT, else ~/.local/state/qorv/machine):
# a local HTTPS update server publishes build 1 and then build 2 as deltas against it, and the
# update host (the updates endpoint with the real pipeline, downloader and installer) takes each
# through the updates routes: check now, download, install. Run it again to find the machine up to
# date. Started by `./run.sh update`.
set -euo pipefail
# Ctrl-C before the demo's own start says where it stopped (steps.sh); the demo then says it.
# The script's folder without a command substitution: a key would end its child and leave it empty.
here="${0%/*}"; [ "$here" != "$0" ] || here=.; here="${here:-/}"
source "$here/steps.sh"
stage="checking the machine root"
again="run the demo again (./run.sh update)"
trap stopped INT
trap 'stopped terminated 143' TERM
# A key that ended a command substitution's child may end this script through `set -e` with 130
# before the trap ran: said all the same (until the demo runs, which says its own).
said=""
ended() {
  local status=$?
  [ "$status" -eq 130 ] && [ -z "$said" ] || return 0
  stopped
}
trap ended EXIT
source "$here/machine-root.sh"
machine_root || exit 1
cd "$here/.."
root="$QORV_MACHINE_ROOT"
source scripts/demo-root.sh
take_update_host_root
# Temporary files of every program the demo starts stay in the root, as the main job's do.
mkdir -p "$root/tmp"
export TMPDIR="$root/tmp"
# The demo takes Ctrl-C itself once it runs. While Python starts, a key would end it with a
# traceback, so it starts with the key ignored, as a job of this shell, which hands a key on as
# SIGUSR1: the demo takes that as the key once it has its handlers, and before that it ends the demo
# without a word, and this shell says where it stopped. (The key ignored and not handed on was
# lost: the demo ran on to its end.)
stage="starting the demo"
trap - EXIT
# The demo leaves its own exit status here as it ends: a key that interrupts the `wait` below has it
# give 130 for the wait, not the demo's status, and a demo that ended meanwhile is reaped unseen.
# Made now, at its full length, for the demo to write over: a disk the demo fills has room for it.
# (Left by an earlier run, it would tell that run's end.)
told="$root/tmp/update-demo.status"
rm -f -- "$told"
set -C
printf -- '---\n' 2>/dev/null >"$told" || rm -f -- "$told"
set +C
( trap '' INT; exec /usr/bin/python3 test_support/update_host/update_demo.py --host "$host" --machine-root "$root" \
    --status-file "$told" ) <&0 &
demo=$!
got=""
trap 'got=INT; kill -USR1 "$demo" 2>/dev/null || true' INT
trap 'got=TERM; kill -TERM "$demo" 2>/dev/null || true' TERM
while :; do
  status=0
  # (Its own words: bash would tell a job that SIGUSR1 ended in a line of its own.)
  wait "$demo" 2>/dev/null || status=$?
  # A trap ends the wait; the demo's own end ends the loop.
  kill -0 "$demo" 2>/dev/null || break
done
own=""
# (No program runs from here: a key would end it, and `set -e` the script, without a word.)
[ ! -f "$told" ] || [ -L "$told" ] || read -r own <"$told" || true
case "$own" in
  [0-9] | [1-9][0-9] | 1[0-9][0-9] | 2[0-4][0-9] | 25[0-5]) exit "$own" ;;  # it said its own end
esac
# The demo never came to its end: a signal ended it (the key handed on before it had its handlers).
case "$status:$got" in
  *:INT) stopped ;;
  143:* | *:TERM) stopped terminated 143 ;;
esac
exit "$status"
