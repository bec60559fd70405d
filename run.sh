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
it is; the job's verdict says in words when the utility knows no request in it.

The machine root (every file and registry value the run writes) is $QORV_MACHINE_ROOT,
else ~/.local/state/qorv/machine. Remove that folder to start again from a fresh machine.
USAGE
    exit 0 ;;
esac
# Ctrl-C (or SIGTERM) in any stage before the demo's own: one line that says where it stopped.
again="run the job again (./run.sh)"
[ "${1:-}" != update ] || again="run the demo again (./run.sh update)"
# The script's folder without a command substitution: a key would end its child and leave it empty.
here="${0%/*}"; [ "$here" != "$0" ] || here=.; here="${here:-/}"
source "$here/scripts/stages.sh"
# The root before the folder changes: a relative one is taken from where the user stood.
source "$here/scripts/machine-root.sh"
machine_root || exit 1
# The tree by its real path, also when reached through a link: CMake names the build folder
# by the folder it was started in, and another name would make the whole build again.
cd -P "$here"
# QORV_BUILD_DIR: a build folder made before (the tests' own), whose programs the demos then run.
dir="${QORV_BUILD_DIR:-build/default}"
# The first line comes at once: each stage below may take minutes on a fresh machine.
echo "== checking the Debian packages and the build ($dir)"
step ./scripts/install-deps.sh
source scripts/env.sh
# quiet_build <ninja command...>: runs it through the filter that hands on each of Ninja's lines as
# it comes and leaves out those of no news (scripts/build-lines.sh). Through a pipe Ninja prints each
# step on a line of its own as it ends (Ninja itself, not `cmake --build`, which holds them back in
# its own buffer). The filter ignores Ctrl-C: it ends when Ninja has said its last, so Ninja never
# writes to no reader. The pipeline is a job this shell waits on (stages.sh), Ninja its first
# process, which the trap ends. Ninja takes the key itself and ends normally: when the key reached
# Ninja and not this shell, the filter's exit status 130 says that Ninja was stopped, and ends this
# script as a Ctrl-C.
quiet_build() {
  ( trap - INT TERM; exec "$@" ) 2>&1 <&0 | (trap '' INT; exec scripts/build-lines.sh "$dir" "$again") &
  started
}
# The configure runs only when asked for (stages.sh); otherwise Ninja's check re-runs CMake when a
# CMakeLists.txt, a module or a globbed folder changed, and says so.
if [ -z "${QORV_BUILD_DIR:-}" ]; then
  take_build_folder "$dir"
  configure_if_asked "$dir" --preset default
  if [ -z "$configured" ]; then
    stage="checking the build's configuration"
    quiet_build ninja -C "$dir" build.ninja
  fi
fi
# build <what> <target...>: says how many steps are to be built first (Ninja then shows the step
# of how many); nothing when all is built. The first build of either demo is about 150-170 steps
# (the other then needs few more); how long it takes depends on the cores, their load and the
# compiler cache (docs/building.md).
build() {
  local what="$1" steps=0 line
  shift
  stage="counting the steps to build $what"
  # Ninja's dry run stops at its manifest, which with globbed sources it always takes for changed:
  # counted over a copy without that step (the build itself still checks the globs).
  # Both files in a folder of the script's own: a name beside one in the shared temporary folder
  # is anyone's to take first (a link there would be written through, a FIFO never opened).
  leftover="$(mktemp -d)"
  step awk '/^build build\.ninja:/ { skip = 1; next } skip && /^$/ { skip = 0; next } !skip' \
    "$dir/build.ninja" >"$leftover/build.ninja" 2>/dev/null || true
  # Counted from a file: through a pipe or a command substitution bash would wait on the dry run in
  # the foreground (stages.sh says why not).
  step ninja -C "$dir" -f "$leftover/build.ninja" -n "$@" >"$leftover/steps" 2>/dev/null || true
  while IFS= read -r line; do
    [[ "$line" != \[* ]] || steps=$((steps + 1))
  done <"$leftover/steps"
  rm -rf -- "$leftover"
  leftover=""
  stage="building $what"
  [ "$steps" -eq 0 ] ||
    echo "== building $what: $steps steps with $QORV_JOBS compilers" \
         "(the first time minutes, more on busy cores: docs/building.md)"
  quiet_build ninja -C "$dir" -j "$QORV_JOBS" "$@"
}
if [ "${1:-}" = update ]; then
  shift
  build "the update host" qorv_update_host
  drop_build_folder
  exec scripts/run-update-demo.sh "$@"
fi
# Only what the main job runs: the utility and the tool that prepares the machine root.
build "the utility" pindrel pindrel_demo_machine
drop_build_folder
exec scripts/run-main-job.sh "$@"
