#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target (or the ones named) for a given time, then
# merges into fuzz/corpus/<target>/ the inputs that reach new coverage. A crash, leak, time-out or
# failed property leaves its input in build/fuzz/runs/<time>/findings/<target>/ and makes the script
# fail; the logs and summary of the run stay beside it.
#   scripts/fuzz.sh [seconds per target] [target ...]
# QORV_FUZZ_PARALLEL targets run at once (default 4), one process each. Inputs are at most
# QORV_FUZZ_MAX_LEN bytes (default 8192), so that a large regression input kept in a corpus does
# not set the size of every new one. QORV_FUZZ_FLAGS adds libFuzzer flags, e.g.
# "-fork=1 -ignore_crashes=1 -ignore_timeouts=1" to go on past a finding. A target's dictionary
# fuzz/<target>.dict is passed when there is one.
set -euo pipefail
cd -P "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
parallel="${QORV_FUZZ_PARALLEL:-4}"
source scripts/env.sh
cmake --preset fuzz >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
  # Only the targets named are built (and what they link).
  cmake --build --preset fuzz -j "${QORV_JOBS}" --target "${targets[@]}" 2>&1 | tail -n 5
else
  mapfile -t targets < <(sed -n 's/^qorv_add_fuzz_target(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)
  cmake --build --preset fuzz -j "${QORV_JOBS}" 2>&1 | tail -n 5
fi

out="build/fuzz/runs/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"

run_one() {
  local target="$1" seconds="$2" out="$3"
  local program="build/fuzz/fuzz/$target" fresh="$out/$target.new" findings="$out/findings/$target"
  rm -rf "$fresh"
  mkdir -p "$fresh" "$findings"
  # A target's dictionary (fuzz/<target>.dict) gives the words of its format to the mutations.
  local dict=()
  [ ! -f "fuzz/$target.dict" ] || dict=(-dict="fuzz/$target.dict")
  # New inputs go to the scratch folder first; only those that add coverage reach the tree.
  "$program" "$fresh" "fuzz/corpus/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${QORV_FUZZ_MAX_LEN:-8192}" "${dict[@]}" \
    -print_final_stats=1 -artifact_prefix="$findings/" ${QORV_FUZZ_FLAGS:-} >"$out/$target.log" 2>&1
  local status=$?
  # A forked run that went on past findings still leaves them behind.
  [ -z "$(ls -A "$findings")" ] || status=1
  "$program" -merge=1 "fuzz/corpus/$target" "$fresh" >"$out/$target.merge.log" 2>&1 || true
  rm -rf "$fresh"
  local execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.log" | tail -n 1)
  # A forked run prints no final statistics; its progress lines start with the execution count.
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$out/$target.log" | tail -n 1 | tr -d '#')
  cov=$(grep -o 'cov: [0-9]*' "$out/$target.log" | tail -n 1 | cut -d' ' -f2)
  printf '%-22s status %d  executions %s  coverage %s\n' "$target" "$status" "${execs:-?}" "${cov:-?}"
  return $status
}
export -f run_one

failed=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$out" \
  | tee "$out/summary.txt" || failed=1
if [ "$failed" -ne 0 ]; then
  echo "findings: see $out/findings/ and the logs beside it" >&2
  exit 1
fi
