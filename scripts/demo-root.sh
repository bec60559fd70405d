# Sourced by the demos, after steps.sh. take_demo_root <checker...>: the checker (a step) says in
# one line what makes the machine root ($root) unusable; then this run holds a lock on the root
# until it ends, so that two runs never share a root by accident. Logs of older runs in
# <root>/runs/ are then removed: the last 10 runs' stay.
take_demo_root() {
  # What a run makes below the root, the next run judges as this user's alone: a umask that lets
  # the group write (0002, many systems' default for users) would have it refuse its own folders.
  # (Symbolic: a command substitution's child would take a key and leave the mask's text broken.)
  umask go-w
  own_root || exit 1
  step "$@" || exit 1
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

# take_update_host_root: $host, this build's update host (said in one line when it is not built),
# and the root taken for it (take_demo_root).
take_update_host_root() {
  host="${QORV_BUILD_DIR:-build/default}/test_support/qorv_update_host"
  [ -x "$host" ] || { echo "$host is missing: build first (./run.sh update builds it)"; exit 1; }
  take_demo_root "$host" --check-root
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

# own_root: the root, and the folders the demos write in below it, are this user's alone (nobody
# else may write to the root, or she could put her own folder or link at a name below it). Another
# user's root (root's `sudo -E ./run.sh` on a root she prepared) is refused in one line: her
# registry and files are not this user's to use, and a privileged run would write where she may
# plant links. Nothing is followed at those names: a link there is refused too.
own_root() {
  local me who owner folder mode
  me="$(id -u)"
  who="$(id -nu 2>/dev/null || echo "uid $me")"
  [ -e "$root" ] || return 0
  owner="$(stat -L -c %u -- "$root")"
  mode="$(stat -L -c %a -- "$root")"
  if [ "$owner" = "$me" ] && (( 8#$mode & 8#022 )); then
    echo "others may write to the machine root $root (mode $mode): take their write away (chmod go-w)," \
         "or set QORV_MACHINE_ROOT to a folder of your own" >&2
    return 1
  fi
  if [ "$owner" != "$me" ]; then
    local her
    her="$(id -nu "$owner" 2>/dev/null || echo "uid $owner")"
    echo "the machine root $root was prepared by $her: its registry and files are $her's, not $who's to use;" \
         "run the demo as $her, or set QORV_MACHINE_ROOT to a folder of your own" >&2
    return 1
  fi
  for folder in "$root/runs" "$root/tmp" "$root/update-demo" "$root/trust" "$root/trust/Root"; do
    [ -e "$folder" ] || [ -L "$folder" ] || continue
    read -r owner mode < <(stat -c '%u %a' -- "$folder")
    if [ -L "$folder" ] || [ ! -d "$folder" ] || [ "$owner" != "$me" ] || (( 8#$mode & 8#022 )); then
      echo "$folder is not $who's alone (a link, or another user's, or others may write to it):" \
           "remove it, or set QORV_MACHINE_ROOT to a folder of your own" >&2
      return 1
    fi
  done
}
