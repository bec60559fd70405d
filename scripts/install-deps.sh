#!/usr/bin/env bash
# Installs the Debian packages the code base needs; does nothing when all are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev libcurl4-openssl-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev
  libboost-dev libboost-filesystem-dev libboost-system-dev
  liblzma-dev zlib1g-dev libpugixml-dev libsqlite3-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The fuzz preset: clang 14 with its sanitizer and libFuzzer runtimes.
  clang-14 libclang-rt-14-dev
  # Programs the tests check our output with or drive.
  xdelta3 xz-utils zip unzip openssl curl python3 python3-protobuf python3-cryptography
  coreutils diffutils findutils e2fsprogs libc-bin procps
  # Peak memory of whole-process benchmark runs.
  time
  # Descriptors, shell links, proxy auto-config and PNG checks of the tests; the PAC library itself.
  python3-samba liblnk-utils libpacparser-dev python3-pacparser python3-pil pngcheck
  # PE files with version and icon resources for the tests, and pefile to read them back.
  binutils-mingw-w64-x86-64 python3-pefile
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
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
echo "installing: ${missing[*]}"
# sudo drops the environment, so the settings go on the command line. The lock timeout lets a
# freshly booted machine finish its own package run first.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
