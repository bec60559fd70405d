# Sourced by ./run.sh and ./test.sh: their stages, and what Ctrl-C (or SIGTERM) says in each. The
# caller sets $again (what to run to go on from there) and $stage as each stage begins, and runs
# every step that can take long through `step` (steps.sh).
#
# The line goes to fd 3 (steps.sh). A subshell just forked for a
# step may take the key before it drops the traps: it ends without a word, this shell says it.
# Bash, given the key while it forks, may also end with 130 and run no INT trap at all: the EXIT
# trap then says it. A further key runs a trap that does nothing (not an ignored one: bash 5.2,
# interrupted while waiting with SIGINT ignored by a trap, can re-raise SIGINT at itself forever).
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
stage="checking the Debian packages"
said=""
leftover=""   # a temporary file or folder of the stage's own, removed when it is stopped
stopped() {   # stopped [<what stopped it> <exit status>]
  trap : INT TERM
  [ "$BASHPID" = "$$" ] || exit "${2:-130}"
  end_step
  [ -z "$leftover" ] || rm -rf -- "$leftover"
  said=1
  { echo; echo "== stopped (${1:-Ctrl-C}) while $stage; $again to go on from there"; } >&3
  exit "${2:-130}"
}
ended() {
  local status=$?
  [ "$BASHPID" = "$$" ] && [ "$status" -eq 130 ] && [ -z "$said" ] || return 0
  stopped
}
trap stopped INT
trap 'stopped terminated 143' TERM
trap ended EXIT

# take_build_folder <build folder>: the folder becomes this run's alone until drop_build_folder (a
# lock beside it, <folder>.lock): two runs in one clone (./run.sh, and ./run.sh update in another
# terminal) would configure and build it at the same time and break each other. The second waits,
# and says so. A folder another user built (or a clone of hers) is told in one line with what to do:
# Ninja would end in its own "Permission denied".
build_lock=""
take_build_folder() {
  local dir="$1" at parent
  parent="${dir%/*}"; [ "$parent" != "$dir" ] || parent=.
  [ -e "$parent" ] || mkdir -p "$parent" 2>/dev/null || true
  for at in "$parent" "$dir" "$dir.lock" "$dir/CMakeCache.txt" "$dir/build.ninja" "$dir/.ninja_log" "$dir/.ninja_deps"; do
    [ ! -e "$at" ] || [ -w "$at" ] || cannot_build_in "$at"
  done
  [ -e "$parent" ] || cannot_build_in "$(dirname "$parent")"
  exec {build_lock}>>"$dir.lock"
  flock -n "$build_lock" && return 0
  stage="waiting for another run's build in $dir"
  echo "== another run is building in $dir: waiting for it to end"
  step flock "$build_lock"
}
cannot_build_in() {
  local at="$1" owner me
  [ "$at" != . ] || at="$PWD"
  [ "${at#/}" != "$at" ] || at="$PWD/$at"
  owner="$(stat -c %U "$at" 2>/dev/null || true)"
  [ -n "$owner" ] && [ "$owner" != UNKNOWN ] || owner="uid $(stat -c %u "$at" 2>/dev/null || echo '?')"
  me="$(id -un 2>/dev/null)" || me="uid $(id -u)"
  echo "== $at is $owner's and $me cannot write in it: build in a clone of your own" \
       "(git clone $PWD <folder>), or run as $owner" >&2
  exit 1
}
drop_build_folder() {
  [ -z "$build_lock" ] || exec {build_lock}>&-
  build_lock=""
}

# configure_if_asked <build folder> <cmake arguments...>: configures the build folder when Ninja's
# own check cannot see that it is needed: a folder not yet configured, a configure that did not
# finish (a stamp of ours is written after it), the presets or the arguments changed since.
# Otherwise the build's own check re-runs CMake when a CMakeLists.txt, a module or a globbed folder
# changed. Sets $configured when it configured.
configure_if_asked() {
  local dir="$1" stamp="$1/CMakeFiles/qorv-configured.stamp" needed="" input
  shift
  configured=""
  for input in CMakePresets.json CMakeUserPresets.json; do
    [ ! -e "$input" ] || [ "$stamp" -nt "$input" ] || needed=1
  done
  [ -f "$dir/build.ninja" ] && [ -f "$dir/CMakeCache.txt" ] || needed=1
  [ "$(cat "$stamp" 2>/dev/null)" = "$*" ] || needed=1
  [ -n "$needed" ] || return 0
  stage="configuring the build (CMake)"
  echo "== configuring the build in $dir (CMake; longer on a busy machine)"
  rm -f "$stamp"
  step cmake "$@" >/dev/null
  echo "$*" >"$stamp"
  configured=1
}
