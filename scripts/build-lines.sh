#!/usr/bin/env bash
# build-lines.sh <build folder> <what to run again>: the filter ./run.sh reads Ninja's output
# through. Each line goes on the moment it comes; Ninja's lines of no news are left out (that
# nothing was to do, the folder it works in, the glob check of every run, its own line on a Ctrl-C,
# also the one on its error output when the key came while it checked its manifest: run.sh says
# where it stopped), a re-run of CMake is said in a line of ours and CMake's own lines go as the
# configure's do. Exit status 130 when Ninja said it was stopped by the key. A build that failed for
# a full disk ends in one line that says so (the compilers' own lines stay above it).
set -euo pipefail
# Debian's awk is mawk, which fills its input buffer from a pipe before it hands a line on: Ninja's
# steps would come minutes late, in heaps. Interactive, it reads a line at a time.
awk=(awk)
case "$(awk -W version 2>&1 </dev/null || true)" in
  mawk*) awk=(awk -W interactive) ;;
esac
exec "${awk[@]}" -v dir="$1" -v again="$2" '
  /^ninja: build stopped: interrupted by user\.$/ || /^ninja: error: rebuilding .*: interrupted by user$/ {
    interrupted = 1; next }
  /^ninja: no work to do\.$/ || /^ninja: Entering directory / { next }
  /^\[0\/[0-9]+\] Re-checking globbed directories\.\.\.$/ || /^-- / { next }
  /^\[[0-9]+\/[0-9]+\] Re-running CMake\.\.\.$/ {
    print "== configuring the build in " dir " again (CMake: its inputs changed)"; fflush(); next }
  /No space left on device/ { full = 1 }
  { print; fflush() }
  END {
    if (interrupted) exit 130
    if (full) print "== the build stopped: a disk is full (No space left on device, above); free some space and " again
  }'
