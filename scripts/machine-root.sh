# Sourced by every entry point of the demos before it changes folder. machine_root: the machine
# root made absolute and exported as QORV_MACHINE_ROOT: the one given (a relative one is the user's,
# taken from where the script was started), else ~/.local/state/qorv/machine. Without either (HOME
# unset) there is no root to use: said in one line, status 1.
machine_root() {
  local given="${QORV_MACHINE_ROOT:-}"
  if [ -z "$given" ]; then
    if [ -z "${HOME:-}" ]; then
      echo "no machine root: HOME is not set, so there is no ~/.local/state/qorv/machine; set QORV_MACHINE_ROOT to a folder" >&2
      return 1
    fi
    given="$HOME/.local/state/qorv/machine"
  fi
  case "$given" in
    /*) ;;
    *) given="$PWD/$given" ;;
  esac
  export QORV_MACHINE_ROOT="$given"
}
