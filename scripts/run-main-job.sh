#!/usr/bin/env bash
# The plug-in installer utility's main job on the default machine root ($QORV_MACHINE_ROOT, else
# ~/.local/state/qorv/machine). On first use the root gets the plug-in payload and stand-in host
# programs (the plug-in test fixture; the VSTO installer stand-in also records the add-in it
# installs, as the real one does). The fake updater service answers the status notes while the
# utility runs with the parameter text given (default: install the Excel add-in). Shown: the
# notes the service received and where the add-ins now stand, then the verdict in words as the last
# line; the exact results and the library's own texts go to the run's details file. Run it again to
# see the state persist (the add-in is then found installed). The exit status is 0 when the
# utility did what the parameter text asked, 1 when not (or when the run could not start).
#   ./run.sh                       install the Excel add-in
#   ./run.sh /q                    report the installed add-ins
#   ./run.sh /au                   remove all add-ins
set -euo pipefail
# Ctrl-C (or SIGTERM) ends the job with one line that says where it stopped; the clean-up below
# still runs. The programs that may take long run as jobs (steps.sh), which the trap ends at once.
# The script's folder without a command substitution: a key would end its child and leave it empty.
here="${0%/*}"; [ "$here" != "$0" ] || here=.; here="${here:-/}"
source "$here/steps.sh"
stage="checking the machine root"
stopping=""
# A further Ctrl-C runs a trap that does nothing rather than being ignored: bash 5.2, interrupted
# while waiting for a child with SIGINT ignored by a trap, can re-raise SIGINT at itself forever.
# The line goes to the job's own output as it was at the start (fd 3, steps.sh).
stopped() {  # stopped [<what stopped it> <exit status>]
  trap : INT TERM
  [ -z "$stopping" ] || return 0  # a Ctrl-C that came while this ran: said once
  stopping=1
  end_step
  { echo; echo "== stopped (${1:-Ctrl-C}) while $stage; run the job again (./run.sh) to go on from there"; } >&3
  exit "${2:-130}"
}
trap stopped INT
trap 'stopped terminated 143' TERM
source "$here/machine-root.sh"
machine_root || exit 1
cd "$here/.."
build="${QORV_BUILD_DIR:-build/default}"
bin="$build/applets/plugin_installer_win/Pindrel"
root="$QORV_MACHINE_ROOT"
python=/usr/bin/python3
[ $# -gt 0 ] || set -- /i 6318a727d31bc5d7
for program in "$bin/pindrel" "$bin/pindrel_demo_machine"; do
  [ -x "$program" ] || { echo "$program is missing: build first (./run.sh builds it)"; exit 1; }
done

# The utility logs to the console (standard error) while "logging_enabled" is in the flag cache:
# on for this job's own runs, whose lines are kept under runs/, and off again at the end (unless it
# was on before), so that a later run of pindrel by hand prints its result and little else. A
# marker says the job switched it on: a clean-up that could not write (a full disk) or was stopped
# leaves it, says so in one line, and the next run's clean-up takes the flag out then.
flags="$root/drive_c/ProgramData/VazuDuderUzaz/features_cache.json"
marker="$root/runs/console-logging-added"
# The Python helpers run with Ctrl-C ignored (Python then keeps it so): the terminal's Ctrl-C
# reaches the whole foreground process group, and `trap` shields bash only, so a helper would stop
# half-way with a traceback. Bash runs its own trap once the helper has ended.
shielded() { ( trap '' INT; exec "$@" ); }
console_logging() {  # console_logging on|off: prints "added" when the flag is the job's to take out
  shielded "$python" scripts/feature_cache.py "$flags" "$1" "$marker"
}
service=""
owns_root=""
cleanup() {
  # Ignored, not trapped, from here on: a child forked while a trap is set takes Ctrl-C by default
  # until it has set its own, and the helper below would die in that moment. No child of the
  # clean-up dies of Ctrl-C (the helper ignores it, the service is ended by SIGTERM), so bash's
  # trouble with an ignored SIGINT (see `stopped`) cannot come up here.
  trap '' INT
  # SIGCONT too: a service held stopped (a test's hold) takes SIGTERM only once it runs.
  [ -z "$service" ] || { kill "$service" 2>/dev/null || true; kill -CONT "$service" 2>/dev/null || true
                         wait "$service" 2>/dev/null || true; }
  # The marker, not what "on" printed: a Ctrl-C may have come before bash kept its answer. Only
  # while this run holds the root: another run may be using the flag.
  [ -n "$owns_root" ] && [ -e "$marker" ] || return 0
  local said=0
  console_logging off || said=$?
  # 1: the helper told why in its line; more: it was stopped before it could start.
  if [ -e "$marker" ] && [ "$said" -ne 1 ]; then
    echo "console logging stays on in $flags: the clean-up was stopped; the next run takes it out" >&2
  fi
}
trap cleanup EXIT
# A run writes about 600 KiB on a fresh root (less on a prepared one): with less than 1 MiB free it
# would fail somewhere in its middle, after a long wait on a service that could not write; it is
# refused at once instead, in one line. (The disk of the root's nearest folder that exists.)
free_at="$root"
until [ -e "$free_at" ] || [ "$free_at" = / ]; do free_at="$(dirname "$free_at")"; done
free_kb="$(df -P -k "$free_at" 2>/dev/null | awk 'NR == 2 { print $4 }')"
if [ -n "$free_kb" ] && [ "$free_kb" -lt 1024 ]; then
  echo "== not done: the disk of the machine root has $free_kb KiB free, less than a run needs (1 MiB);" \
       "free some space and run the job again (./run.sh)" >&2
  exit 1
fi
# disk_full: whether the disk of the root has less free than a run needs (the pre-check's bound):
# what failed for want of room is then put down to it, and the job's last line says to make room.
disk_full() {
  free_kb="$(df -P -k "$root" 2>/dev/null | awk 'NR == 2 { print $4 }')"
  [ -n "$free_kb" ] && [ "$free_kb" -lt 1024 ]
}
full_words() { echo "the disk of the machine root is full ($free_kb KiB free)"; }
source scripts/demo-root.sh
take_demo_root "$bin/pindrel_demo_machine" check "$root"
owns_root=1
echo "== machine root: $root"
stage="preparing the machine root"
step "$bin/pindrel_demo_machine" prepare "$root" 2.4.1187
stage="switching console logging on"
console_logging on >/dev/null
runs="$root/runs"
mkdir -p "$runs" "$root/tmp"
# To the nanosecond: two runs in one second must not share (and append to) one set of run files.
stamp="$(date -u +%Y%m%dT%H%M%S.%NZ)"
notes="$runs/$stamp-service.jsonl"

stage="starting the fake updater service"
echo "== starting the fake updater service"
# A test's hold: under QORV_TEST_STOP_AT_START the service stops before it runs, until the test
# continues it.
hold=()
[ -z "${QORV_TEST_STOP_AT_START:-}" ] || hold=(/bin/sh -c 'kill -STOP $$ && exec "$@"' sh)
"${hold[@]}" "$python" test_support/fake_updater_service/fake_updater_service.py --pipe quorvex_tovrin_updater \
  --machine-root "$root" --record "$notes" --gen-dir "$runs/service-classes" 2>"$runs/$stamp-service.err" &
service=$!
started_at=$SECONDS
# Waited for until it says it listens or ends; only a hung service takes the bound (it starts in a
# second or two on an idle machine, protoc's compile of the schema included).
bound=300
# Its listening socket (/proc/net/unix, flags 00010000) tells it too: on a disk that filled as it
# started, its record of it is lost while it serves on.
listens() {
  local held
  held="$(find "/proc/$service/fd" -lname 'socket:\[*\]' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')" || return 1
  [ -n "$held" ] || return 1
  awk -v held="$held" 'BEGIN { n = split(held, a, "\n"); for (i = 1; i <= n; i++) mine[a[i]] = 1 }
    NR > 1 && $4 == "00010000" && ($7 in mine) { found = 1 } END { exit !found }' /proc/net/unix
}
until grep -q '"listening"' "$notes" 2>/dev/null || listens; do
  if ! kill -0 "$service" 2>/dev/null; then
    why="$(tail -n 1 "$runs/$stamp-service.err" 2>/dev/null || true)"
    # Its errors are named when there are any: on a full disk not even they could be written.
    [ -z "$why" ] || why+=" (all: $runs/$stamp-service.err)"
    if disk_full; then
      echo "== not done: the fake updater service did not start, as $(full_words);" \
           "free some space and run the job again (./run.sh)" >&2
    else
      echo "the fake updater service did not start: ${why:-it ended without a word}" >&2
    fi
    exit 1
  fi
  if [ "$SECONDS" -gt "$((started_at + bound))" ]; then
    echo "the fake updater service (process $service) hangs: it did not say it listens within $bound s" \
         "(its errors: $runs/$stamp-service.err)" >&2
    exit 1
  fi
  sleep 0.05
done

run_utility() {  # run_utility <log file> <arguments...>; sets $status
  local log="$1"
  shift
  status=0
  step env TMPDIR="$root/tmp" "$bin/pindrel" "$@" >"$log" 2>&1 || status=$?
}

# What only a developer reads (exact results, flags, the library's own texts, registry keys, the
# programs the stand-ins ran) goes to the run's details file; the screen gets words.
details="$runs/$stamp-details.txt"
stage="running pindrel $*"
echo "== pindrel $*"
log="$runs/$stamp-pindrel.log"
run_utility "$log" "$@"
request_status="$status"
# The utility has ended: a key from here stops what tells of its run, not the run.
stage="telling what pindrel $* did"
shielded "$python" scripts/main-job-report.py notes "$*" "$log" "$status" "$notes" "$details"

stage="running pindrel /q"
echo "== where the add-ins stand (pindrel /q)"
run_utility "$runs/$stamp-query.log" /q
stage="telling where the add-ins stand"
if [ "$status" -le 31 ]; then
  names=(PowerPoint Excel Word Adobe Lightroom)
  installed=""
  for i in 0 1 2 3 4; do (( status & (1 << i) )) && installed+="${installed:+, }${names[$i]}"; done
  echo "   installed: ${installed:-none}"
else
  echo "   the report failed (see the details)"
fi
# Named only when written whole: one cut short by a full disk is removed (the report's own part,
# when that could not be written, removed it already).
if [ -e "$details" ]; then
  { echo "where the add-ins stand (pindrel /q): result $status; its log: $runs/$stamp-query.log"
    echo "programs the stand-ins ran so far:"
    sed 's/^/  /; s/\t/ /g' "$root/program_calls.log" 2>/dev/null || true
  } 2>/dev/null >>"$details" || rm -f -- "$details"
fi
[ ! -s "$details" ] ||
  echo "   details (exact results, the notes' own texts, the programs the stand-ins ran): $details"
# Console logging off before the verdict, so that the verdict is the last line. On a full disk the
# verdict says to make room and run again, which takes the flag out; that it stays on till then is
# said there, not in a line of its own.
stage="switching console logging off"
logging=""
if [ -e "$marker" ]; then
  off_status=0
  if disk_full; then
    console_logging off 2>/dev/null || off_status=$?
  else
    console_logging off || off_status=$?
  fi
  [ ! -e "$marker" ] || logging="stays on"
  # More than 1: the helper was stopped before it could say why.
  [ "$off_status" -le 1 ] || [ -z "$logging" ] || disk_full ||
    echo "console logging stays on in $flags: the clean-up was stopped; the next run takes it out" >&2
fi
owns_root=""  # the clean-up below has nothing left to take out
stage="telling where the add-ins stand"
# The verdict in words closes the job; its exit status says whether the utility did what was asked.
set +e
shielded "$python" scripts/main-job-report.py verdict "$*" "$log" "$request_status" "$logging"
done_as_asked=$?
set -e
exit "$done_as_asked"
