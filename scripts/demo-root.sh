# Sourced by the demos. take_demo_root <checker...>: the checker says in one line what makes the
# machine root ($root) unusable; then this run holds a lock on the root until it ends, so that two
# runs never share a root by accident.
take_demo_root() {
  "$@" || exit 1
  exec 9>>"$root/.demo-run.lock"
  if ! flock -n 9; then
    echo "another run is using $root: wait for it to end, or set QORV_MACHINE_ROOT to another folder" >&2
    exit 1
  fi
}
