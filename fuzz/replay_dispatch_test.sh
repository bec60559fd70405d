#!/bin/sh
# usage: replay_dispatch_test.sh PROGRAM CORPUS_FOLDER TARGET...
# Replays one stored input of each target by its name and expects the program to say that the same
# target ran it; a name that is no target must be refused.
program=$1 corpus=$2
shift 2
for name in "$@"; do
  input=$(find "$corpus/$name" -type f | sort | head -n 1)
  [ -n "$input" ] || { echo "no stored input for $name"; exit 1; }
  last=$("$program" "$name" "$input" | tail -n 1) || { echo "$name: the replay failed"; exit 1; }
  [ "$last" = "replayed 1 inputs of $name" ] || { echo "$name: ran as '$last'"; exit 1; }
done
if "$program" no_such_fuzz "$corpus" >/dev/null 2>&1; then
  echo "an unknown target name was taken"
  exit 1
fi
echo "each of $# names ran its own target"
