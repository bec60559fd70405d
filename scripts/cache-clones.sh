#!/usr/bin/env bash
# How much of a build the compiler cache serves to other clones of this tree. Copies what a clone
# of the tree holds (its files as they stand, no build folder) to two folders and builds the
# demos' programs (or the targets named) in the first, in the second (another path), and in the
# first again reached through a link (its build folder as it is, then made anew). Each build's cache
# lookups are counted from a statistics log of its own; the shared cache's counters are left alone.
#   scripts/cache-clones.sh [target...]     (default: pindrel pindrel_demo_machine qorv_update_host)
# Prints, for each build, "<which>: <hits> of <compiles> compiles from the cache (<percent>%)".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
unset CCACHE_BASEDIR  # each copy's own, from its own env.sh
[ $# -gt 0 ] || set -- pindrel pindrel_demo_machine qorv_update_host
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
copy() {  # copy <folder>: the tree's files as a clone holds them (but files removed, not yet committed)
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read --no-recursion -T - -cf - 2>/dev/null | tar -xf - -C "$1"
}
build() {  # build <which> <tree as reached>
  local which="$1" tree="$2" log="$work/$1.stats"
  shift 2
  (
    cd -P "$tree"  # as ./run.sh and ./test.sh take the tree
    export CCACHE_STATSLOG="$log"
    source scripts/env.sh
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$QORV_JOBS" --target "$@" >"$work/$which.log" 2>&1
  ) || { echo "$which: the build failed (its log: $work/$which.log)" >&2; tail -n 20 "$work/$which.log" >&2; return 1; }
  local hits misses
  touch "$log"  # none when nothing was compiled
  hits=$(grep -c -E '^(direct|preprocessed)_cache_hit$' "$log" || true)
  misses=$(grep -c -E '^cache_miss$' "$log" || true)
  local all=$((hits + misses))
  if [ "$all" -eq 0 ]; then echo "$which: nothing compiled"
  else echo "$which: $hits of $all compiles from the cache ($(( 1000 * hits / all / 10 )).$(( 1000 * hits / all % 10 ))%)"; fi
}
copy "$work/first/tree"
copy "$work/second/tree"
build first "$work/first/tree" "$@"
build second "$work/second/tree" "$@"
ln -s "$work/first" "$work/link"
build "the first through a link" "$work/link/tree" "$@"
rm -rf "$work/first/tree/build"
build "the first through a link, a new build folder" "$work/link/tree" "$@"
