#!/usr/bin/env bash
# Puts the files of an installed depot back from the depot the pipeline keeps, through the updates
# endpoint's reinstall route (the update host), on the machine root ($QORV_MACHINE_ROOT, else
# ~/.local/state/qorv/machine). Prints the answer in one line: exit status 0 when the files are back.
# The host's log stays in <root>/runs/.
#   scripts/reinstall-depot.sh NAME BUILD     e.g. scripts/reinstall-depot.sh core 2
set -euo pipefail
# Ctrl-C says where it stopped (steps.sh, then the reinstall's own below).
# The script's folder without a command substitution: a key would end its child and leave it empty.
here="${0%/*}"; [ "$here" != "$0" ] || here=.; here="${here:-/}"
source "$here/steps.sh"
stage="checking the machine root"
again="run it again (scripts/reinstall-depot.sh $*)"
trap stopped INT
trap 'stopped terminated 143' TERM
source "$here/machine-root.sh"
machine_root || exit 1
cd "$here/.."
if [ $# -ne 2 ]; then
  echo "usage: scripts/reinstall-depot.sh NAME BUILD (the depot and build the update demo shows, e.g. core 2)" >&2
  exit 2
fi
root="$QORV_MACHINE_ROOT"
source scripts/demo-root.sh
take_update_host_root
mkdir -p "$root/runs" "$root/tmp"
export TMPDIR="$root/tmp"
log="$root/runs/$(date -u +%Y%m%dT%H%M%S.%NZ)-reinstall.log"
# Python starts with Ctrl-C ignored: a key while it starts would end it with a traceback. It takes
# the key itself from its first line on.
trap '' INT
exec /usr/bin/python3 - "$host" "$log" "$1" "$2" <<'PYTHON'
import signal
stop = []  # a key that came before the host's start was known: acted on once it is
signal.signal(signal.SIGINT, lambda signum, frame: stop.append(signum))
import json
import subprocess
import sys

host, log, name, build = sys.argv[1:]
request = {"set": "/updates/depot/reinstall", "type": "qorv.protocol.updates.Depot.Reinstall",
           "payload": {"name": name, "build_id": build}}
with open(log, "a", encoding="utf-8") as errors:
    done = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True)
try:
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if stop:
        raise KeyboardInterrupt
    stdout, _ = done.communicate(json.dumps(request) + "\n")
except KeyboardInterrupt:
    # The host ended, also when the key did not reach it (its log says how far it came); a further
    # key changes nothing.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    done.terminate()
    done.wait()
    print("\n== stopped (Ctrl-C) while reinstalling %s of build %s; run it again (scripts/reinstall-depot.sh %s %s)"
          " to go on from there" % (name, build, name, build))
    sys.exit(130)
answer = None
for line in stdout.splitlines():
    try:
        record = json.loads(line)
    except ValueError:
        continue
    if isinstance(record, dict) and record.get("answer") == "/updates/depot/reinstall":
        answer = record
if answer is None:
    print("no answer from the update host (exit status %d); its log: %s" % (done.returncode, log))
    sys.exit(1)
if answer.get("ok"):
    print("%s of build %s: its files are back" % (name, build))
    sys.exit(0)
why = answer.get("what") or "result %s" % answer.get("result")
print("%s of build %s was not reinstalled: %s (its log: %s)" % (name, build, why, log))
sys.exit(1)
PYTHON
