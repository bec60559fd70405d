#!/usr/bin/env bash
# Installs the Debian packages the code base needs; does nothing when all are present.
#   install-deps.sh        what ./run.sh needs (the main job and the update demo)
#   install-deps.sh all    that and what the tests, fuzz targets and benchmarks need
set -euo pipefail
# What the main job and the update demo need (./run.sh). The demo programs are built on the test
# support library, which links GoogleTest.
packages=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev libcurl4-openssl-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev
  liblzma-dev zlib1g-dev libpugixml-dev libsqlite3-dev libpng-dev libpacparser-dev
  libgtest-dev libgmock-dev
  # The fake updater service, the update site maker and the demo's own certificates.
  python3 python3-protobuf python3-cryptography openssl xz-utils xdelta3
)
# What only the tests, fuzz targets and benchmarks need (./test.sh, `install-deps.sh all`).
if [ "${1:-run}" = all ]; then
  packages+=(
    libbenchmark-dev
    # The test programs' linker (cmake/QorvTargets.cmake).
    lld
    # The fuzz preset: clang 14 with its sanitizer and libFuzzer runtimes.
    clang-14 libclang-rt-14-dev
    # Programs the tests check our output with or drive.
    zip unzip curl coreutils diffutils findutils e2fsprogs libc-bin procps
    # Peak memory of whole-process benchmark runs.
    time
    # Descriptors, shell links, proxy auto-config and PNG checks of the tests.
    python3-samba liblnk-utils python3-pacparser python3-pil pngcheck
    # PE files with version and icon resources for the tests, and pefile to read them back.
    binutils-mingw-w64-x86-64 python3-pefile
    # The names the test sources define, for the check that no two of a program's share one.
    universal-ctags
  )
fi
# Each step runs as a job (steps.sh), so that Ctrl-C or SIGTERM at any instant ends it; the caller
# says where it stopped.
source "$(dirname "$0")/steps.sh"
answer=""
stopped() {
  trap : INT TERM
  end_step
  [ -z "$answer" ] || rm -f "$answer"
  exit "${2:-130}"
}
trap stopped INT
trap 'stopped terminated 143' TERM
# One query for them all, its status judged: a Ctrl-C can reach the query and not this shell, and a
# loop of queries would then go on to the next one. Status 1: some package is unknown to dpkg (not
# installed). Its answer goes to a file: bash waits on a command substitution in the foreground.
answer="$(mktemp)"
query=0
step dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" >"$answer" 2>/dev/null || query=$?
installed="$(<"$answer")"
rm -f "$answer"
answer=""
[ "$query" -le 1 ] || exit "$query"
missing=()
for p in "${packages[@]}"; do
  [[ $'\n'"$installed"$'\n' == *$'\n'"$p install ok installed"$'\n'* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "run scripts/install-deps.sh once as root, or install them with apt-get" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "installing ${#missing[@]} Debian packages (a few minutes on a fresh machine): ${missing[*]}"
# sudo drops the environment, so the settings go on the command line. The lock timeout lets a
# freshly booted machine finish its own package run first.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
step "${apt[@]}" update -qq
step "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
