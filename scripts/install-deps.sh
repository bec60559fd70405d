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
  xdelta3 xz-utils zip unzip openssl python3 python3-protobuf python3-cryptography
  coreutils procps
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
