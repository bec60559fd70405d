# Sourced first by the scripts whose steps may take long (the commands' stages, the package check,
# the demos): each such step runs through `step`, and the script's INT and TERM traps call
# `stopped`, below or the script's own, which ends the step and the script.
#
# Why a job: bash waiting on a step in the foreground runs its INT trap only when the step died of
# SIGINT. A key that bash takes while it is still starting the step (the step does not have it yet)
# is then never acted on: the step runs to its end, however long, and only then does the script
# stop. Waiting on a job with `wait` instead, bash runs the trap at once, and the trap ends the step.
# The line goes to the script's own output as it was at the start (fd 3): bash may run the trap
# with the redirection of the step it stopped in force (`>/dev/null`).
exec 3>&1

# stopped [<what stopped it> <exit status>]: the step ended, then one line says where the script
# stopped ($stage) and what to run to go on ($again).
stopped() {
  trap : INT TERM
  end_step
  said=1
  { echo; echo "== stopped (${1:-Ctrl-C}) while $stage; $again to go on from there"; } >&3
  exit "${2:-130}"
}

# end_step: the running step is ended (SIGTERM: a step that was still being started may ignore
# SIGINT, as bash starts a job, and Ninja, CMake and ctest stop on either) and waited for, so that
# its own last words come before ours and nothing of it goes on. Every job of the script is a step
# (in a pipeline, its first process is the one ended: the others read what it writes).
end_step() {
  local steps
  steps="$(jobs -pr)"
  [ -z "$steps" ] || kill -TERM $steps 2>/dev/null || true
  until wait; do :; done
}

# step <command...>: runs the command as a job this shell waits on, with the terminal as its input
# and the default SIGINT a job would not have; returns its exit status. A step ended by SIGINT or
# SIGTERM (or one that says so, 130) stops the script where it was: the key can reach a step and
# not this shell, which would then go on as if none came.
step() {
  ( trap - INT TERM; exec "$@" ) <&0 &
  started
}
# started: waits on the job just started.
started() {
  local status=0
  wait "$!" || status=$?
  case "$status" in
    130) stopped ;;
    143) stopped terminated 143 ;;
  esac
  return "$status"
}
