#!/bin/sh
# Runs one test program (CTest puts it in front of every test command) with a temporary folder of
# its own as TMPDIR, removed when the program ends: whatever the test or a process it started
# leaves there (a process killed on purpose leaves its temporaries) never stays behind.
base=${TMPDIR:-/tmp}
dir=$(mktemp -d "$base/qorv-test-XXXXXX") || exit 70
# Tests that drop their privileges still reach the folders made in it.
chmod 755 "$dir"
TMPDIR=$dir "$@"
status=$?
rm -rf "$dir"
exit $status
