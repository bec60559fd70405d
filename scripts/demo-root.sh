# Sourced by the demos. take_demo_root <checker...>: the checker says in one line what makes the
# machine root ($root) unusable; then this run holds a lock on the root until it ends, so that two
# runs never share a root by accident. Logs of older runs in <root>/runs/ are then removed: the
# last 10 runs' stay.
take_demo_root() {
  "$@" || exit 1
  # 0600, also when an older run made it 0644: another user who could open it could hold the lock
  # and keep every demo off this root.
  local mask
  mask="$(umask)"
  umask 077
  exec 9>>"$root/.demo-run.lock"
  umask "$mask"
  chmod 600 /dev/fd/9
  if ! flock -n 9; then
    echo "another run is using $root: wait for it to end, or set QORV_MACHINE_ROOT to another folder" >&2
    exit 1
  fi
  prune_runs 9
}

# prune_runs <keep>: keeps the files of the last <keep> runs in <root>/runs/, each named
# <UTC stamp>-<what> (the stamps sort by time).
prune_runs() {
  local runs="$root/runs" keep="$1" stamps
  [ -d "$runs" ] || return 0
  mapfile -t stamps < <(find "$runs" -maxdepth 1 -type f -name '[0-9]*T[0-9]*Z-*' -printf '%f\n' | cut -d- -f1 | sort -u)
  local old=$(( ${#stamps[@]} - keep ))
  for stamp in "${stamps[@]:0:$(( old > 0 ? old : 0 ))}"; do
    find "$runs" -maxdepth 1 -type f -name "$stamp-*" -delete
  done
}
